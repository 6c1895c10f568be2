// Runs the JNI scenarios of libjni_conformance.so inside this Java virtual machine and prints a
// transcript: per scenario, what the native observed, then what Java sees after it returned (the
// exception it left, the arrays, the fields). Run with -Xcheck:jni; its warnings land in the same
// stream, inside the scenario that caused them.
//   java -Xcheck:jni -Djava.library.path=DIR -cp CLASSES JniConformance
import java.util.Arrays;
import java.util.Locale;

public class JniConformance {
    int count = 7;
    double level;
    String label = "label";
    static int total = 42;

    static native int scenarioCount();
    static native String scenarioName(int index);
    static native void run(int index, JniConformance target, byte[] bytes, int[] ints, String text);
    static native String takeTranscript();

    static String units(String s) {
        if (s == null) return "null";
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            if (i > 0) b.append(' ');
            b.append(String.format(Locale.ROOT, "%04x", (int) s.charAt(i)));
        }
        return "\"" + b + "\"";
    }

    public static void main(String[] args) {
        System.loadLibrary("jni_conformance");
        int n = scenarioCount();
        for (int i = 0; i < n; i++) {
            System.out.println("== " + scenarioName(i));
            JniConformance target = new JniConformance();
            total = 42;
            byte[] bytes = {1, 2, 3, 4, 5, 6, 7, 8};
            int[] ints = {10, 20, 30, 40, 50};
            String text = "Gr\u00fc\u00dfe \u20ac \u0000 \ud834\udd1e";
            String thrown = "none";
            try {
                run(i, target, bytes, ints, text);
            } catch (Throwable t) {
                thrown = t.getClass().getName() + ": " + t.getMessage();
            }
            System.out.print(takeTranscript());
            System.out.println("java: exception " + thrown);
            System.out.println("java: bytes " + Arrays.toString(bytes) + ", ints " + Arrays.toString(ints));
            System.out.println(String.format(Locale.ROOT, "java: count %d, level %.3f, label %s, total %d",
                    target.count, target.level, units(target.label), total));
        }
    }
}
