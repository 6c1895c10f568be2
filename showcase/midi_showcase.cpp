// The MIDI showcase stands in for the Java application with Keyrail.dll from dist/ and the
// loopback MIDI driver (the test bench's winmm.dll stand-in, which sends back what the port plays):
// it lists the devices, opens the port, plays a short melody and a system-exclusive message,
// reads them back with their timestamps, prints them as a table and writes out/midi.mvg, the
// note-on timestamps against the times they were sent (turned into out/midi.png by `make run`).
//
//   showcase_midi.exe --dist DIR --out DIR
//
// The stand-in lives in the build's bin/midi/; `make run` starts this program alone with
// WINEDLLOVERRIDES=winmm=n,b, so that Wine loads it in place of its own winmm.dll. Keyrail's own
// console lines go to out/midi-console.txt.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "keyrail_fixture.h"
#include "report.h"
#include "showcase_main.h"
#include "win/child_process.h"  // exeDirectory

namespace {

// Gives seconds from the performance counter. The zero point is arbitrary, so callers use only
// differences, such as nowSeconds() - t0. The frequency is read once, in a function-local static
// whose initialisation is thread-safe in C++; that matters because the reader thread and the
// player both call this.
double nowSeconds() {
  static const LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Note {
  int key;
  double at, length;  // seconds after the port opened
};

// A short tune, 0.3 s a beat.
std::vector<Note> melody() {
  // The two arrays run in parallel, 16 entries each. The loop takes its count from keys alone, so
  // a key added here needs its beat added below, or beats is read past its end.
  const int keys[] = {60, 62, 64, 65, 67, 67, 69, 69, 67, 65, 65, 64, 64, 62, 62, 60};
  const double beats[] = {1, 1, 1, 1, 2, 2, 1, 1, 2, 1, 1, 1, 1, 1, 1, 2};
  std::vector<Note> notes;
  double t = 0.3;
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    // A note sounds for 80% of its slot: one beat gives 0.24 s of 0.3 s, two beats 0.48 s of 0.6
    // s. The gap puts each note-off ahead of the next note-on, even where the same key comes twice
    // in a row. With 20 beats in all, the last note starts at 5.7 s and ends at 6.18 s.
    notes.push_back({keys[i], t, beats[i] * 0.3 * 0.8});
    t += beats[i] * 0.3;
  }
  return notes;
}

struct Received {
  std::vector<uint8_t> bytes;
  double stamp;   // timeStamp field, seconds since input start
  double readAt;  // when the reader had it, seconds since the port opened
};

// At most max bytes are shown, and "... " marks a longer message; {0x90, 0x3C, 0x64} becomes "90
// 3C 64 ". The buffer of four holds just two digits, the space and the terminator.
std::string hex(const std::vector<uint8_t>& b, size_t max = 8) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    std::snprintf(part, sizeof part, "%02X ", b[i]);
    s += part;
  }
  if (b.size() > max) s += "... ";
  return s;
}

// Each note-on's timestamp minus the time it was sent (y, ms) against the send time (x, s): the
// timing deviation, which a plain timestamp-against-time chart hides in its diagonal.
bool writePlot(const std::string& file, const std::vector<std::pair<double, double>>& points, double span) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  // Starting from 0 and 1 rather than from the first point also keeps high - low above zero when
  // there are no points, and y() below divides by it.
  double low = 0, high = 1;  // ms; the range always holds 0 and 1 ms
  for (const auto& [sent, stamp] : points) {
    low = std::min(low, (stamp - sent) * 1000);
    high = std::max(high, (stamp - sent) * 1000);
  }
  low = std::floor(low);
  high = std::ceil(high);
  // The step grows with the range so that the labels stay few, then both ends move outward to a
  // multiple of it. Deviations from -0.4 to 7.2 ms give -1 and 8, a range of 9 and a step of 5, so
  // the axis runs from -5 to 10 with grid lines at -5, 0, 5 and 10.
  const double stepMs = high - low <= 5 ? 1 : high - low <= 20 ? 5 : high - low <= 100 ? 20 : 100;
  low = std::floor(low / stepMs) * stepMs;
  high = std::ceil(high / stepMs) * stepMs;
  const int w = 760, h = 420, left = 90, right = 20, top = 60, bottom = 60;
  // x() maps 0..span to pixels 90..740, so span must not be zero. y() maps low to pixel 360 and
  // high to pixel 60, subtracting because pixel rows count downwards; on an axis from -5 to 10, 0
  // ms lands at 260.
  const auto x = [&](double s) { return left + s / span * (w - left - right); };
  const auto y = [&](double ms) { return h - bottom - (ms - low) / (high - low) * (h - top - bottom); };
  std::fprintf(f, "viewbox 0 0 %d %d\nfill white rectangle 0,0 %d,%d\n", w, h, w, h);
  std::fprintf(f, "font DejaVu-Sans font-size 15 fill black\n");
  std::fprintf(f, "text %d,24 'Note-on timing: timestamp read back minus the time it was sent'\n", left);
  // Colours and fonts stay in force until the next setting, and later shapes paint over earlier
  // ones. Hence the order: grid, zero line, axes, labels and the points last, on top.
  std::fprintf(f, "stroke #dddddd stroke-width 1\n");
  for (double t = 0; t <= span + 1e-9; t += 1.0) std::fprintf(f, "line %.1f,%.1f %.1f,%.1f\n", x(t), y(low), x(t), y(high));
  for (double ms = low; ms <= high + 1e-9; ms += stepMs)
    std::fprintf(f, "line %.1f,%.1f %.1f,%.1f\n", x(0), y(ms), x(span), y(ms));
  std::fprintf(f, "stroke #777777 line %.1f,%.1f %.1f,%.1f\n", x(0), y(0), x(span), y(0));
  std::fprintf(f, "stroke black line %.1f,%.1f %.1f,%.1f\nline %.1f,%.1f %.1f,%.1f\n", x(0), y(low), x(span), y(low),
               x(0), y(low), x(0), y(high));
  // The axes left the stroke black; without "stroke none" the labels would be outlined with it.
  std::fprintf(f, "stroke none fill black font-size 12\n");
  for (double t = 0; t <= span + 1e-9; t += 1.0) std::fprintf(f, "text %.1f,%.1f '%.0f'\n", x(t) - 4, y(low) + 18, t);
  for (double ms = low; ms <= high + 1e-9; ms += stepMs)
    std::fprintf(f, "text %.1f,%.1f '%.0f'\n", x(0) - 30, y(ms) + 4, ms);
  std::fprintf(f, "font-size 13 text %.1f,%d 'sent at (s since the port opened)'\n", x(span / 2) - 100, h - 15);
  std::fprintf(f, "text 8,%d 'timestamp minus sent (ms)'\n", top - 14);
  std::fprintf(f, "fill #d62728 stroke none\n");
  // A circle is given by its centre and a point on its edge, so the +4 makes the radius 4 pixels.
  for (const auto& [sent, stamp] : points)
    std::fprintf(f, "circle %.1f,%.1f %.1f,%.1f\n", x(sent), y((stamp - sent) * 1000), x(sent) + 4, y((stamp - sent) * 1000));
  // Closing flushes what is still buffered, so a failure at that moment also makes the plot count
  // as not written.
  return std::fclose(f) == 0;
}

// Exit codes: 0 when all messages came back, 2 when the driver or the console file cannot be set
// up, 3 when the port does not open, 4 when messages are missing. The first three failures return
// before the report is written, so they leave no new section.
int runShowcase(const std::string& dist, const std::string& out) {
  // The loopback driver first, by its full path: Keyrail's winmm.dll import then finds it loaded.
  const std::string standin = winbench::exeDirectory() + "midi\\winmm.dll";
  if (!LoadLibraryA(standin.c_str())) {
    std::fprintf(stderr, "cannot load the loopback driver %s\n", standin.c_str());
    return 2;
  }
  const std::string consoleFile = out + "\\midi-console.txt";
  // Redirected before Keyrail is set up, so that output from its start is caught too. From here on
  // the showcase prints its own progress to stderr, which keeps it out of that file.
  if (!std::freopen(consoleFile.c_str(), "w", stdout)) return 2;
  keyrailtest::KeyrailJava k((dist + "\\Keyrail.dll").c_str());
  LoopbackDriver& driver = *k.driver;
  driver.setDevices(2, 2, "Loopback MIDI");

  showcase::ReportSection report("40", "midi", "Keyrail: MIDI port through a loopback driver");
  report.text("Keyrail.dll from dist/ runs against the test bench's loopback MIDI driver (a winmm.dll "
               "stand-in whose driver thread calls back like a real one and returns on the input what the "
               "port plays). The showcase lists the devices, opens a port, plays a melody with "
               "nWriteShortMessage and a 300-byte system-exclusive message with nWriteLongMessage, and reads "
               "everything back with nReadMessageToObject.");
  std::string devices;
  for (jint selector : {keyrailtest::kInputSelector, keyrailtest::kOutputSelector}) {
    const jint n = k.lib.getNumDevices(k.env, k.keyrailClass, selector);
    for (jint i = 0; i < n; ++i) {
      jstring name = k.lib.getDeviceName(k.env, k.keyrailClass, selector, i);
      devices += std::string(selector == keyrailtest::kInputSelector ? "input  " : "output ") + std::to_string(i) +
                 ": " + (name ? k.jvm.string(name) : "(none)") + "\n";
    }
  }
  std::fprintf(stderr, "devices:\n%s", devices.c_str());
  report.text("Devices (nGetNumDevices, nGetDeviceName):");
  report.pre(devices);

  const jint opened = k.open(1, 1);
  // Send and read times count from here, while the driver's timestamps count from input start. The
  // deviations in the plot therefore include the distance between these two zero points.
  const double t0 = nowSeconds();
  std::fprintf(stderr, "nOpen(1, 1) = %d\n", static_cast<int>(opened));
  if (opened != 0) return 3;

  // The reader: polls like the Java side, with a JNI environment of its own.
  std::vector<Received> received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    orvane::testing::FakeJvm jvm;
    jclass cls = jvm.defineClass("tonbrel/KeyrailMessage", {{"messageData", "[B"}, {"timeStamp", "D"}});
    jobject message = jvm.newObject(cls);
    jbyteArray data = jvm.newByteArray(1024);
    // One message object and one 1024-byte array serve every read, so the bytes must be copied out
    // before the next read overwrites them.
    jvm.setObject(message, "messageData", data);
    for (;;) {
      const jint waiting = k.lib.messagesWaiting(jvm.env(), nullptr);
      // The flag is looked at only when nothing is waiting, so messages already queued when it is
      // set are still read. A negative count is treated like an empty queue.
      if (waiting <= 0) {
        if (done) break;
        Sleep(1);
        continue;
      }
      const jint n = k.lib.readMessageToObject(jvm.env(), nullptr, message, 1024);
      const auto bytes = jvm.byteArray(data);
      // Only the first n bytes of the array belong to this message. A negative result is cut to 0
      // and recorded as an empty message, which shows in the table but counts neither as a note-on
      // nor as a sysex.
      received.push_back({std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::max(0, n)),
                          jvm.getDouble(message, "timeStamp"), nowSeconds() - t0});
    }
  });

  // The player: note-on and note-off on schedule, then the sysex.
  struct Sent {
    int key;
    double at;
  };
  std::vector<Sent> sent;
  struct Event {
    double at;
    int status, key, velocity;
  };
  std::vector<Event> events;
  for (const Note& n : melody()) {
    // 0x90 is note-on and 0x80 note-off, both on the first MIDI channel.
    events.push_back({n.at, 0x90, n.key, 100});
    events.push_back({n.at + n.length, 0x80, n.key, 64});
  }
  // Stable, so events due at the same time keep the order in which they were added, a note-on
  // before its own note-off.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  for (const Event& e : events) {
    while (nowSeconds() - t0 < e.at) Sleep(1);
    // The time is taken just before the call rather than from the schedule, because the wait can
    // overshoot. A late wake-up then does not show up as a timing deviation of the driver or the
    // library.
    const double at = nowSeconds() - t0;
    k.lib.writeShortMessage(k.env, nullptr, e.status, e.key, e.velocity);
    if (e.status == 0x90) sent.push_back({e.key, at});
  }
  std::vector<jbyte> sysex(300);
  // Data bytes inside a sysex must stay below 0x80, as higher values are status bytes. The
  // remainder keeps them in 0..126: index 126 holds 126, index 127 starts again at 0 and index 298
  // holds 44. The two ends are then replaced by the start and end marks.
  for (size_t i = 0; i < sysex.size(); ++i) sysex[i] = static_cast<jbyte>(i % 0x7F);
  sysex.front() = static_cast<jbyte>(0xF0);
  sysex.back() = static_cast<jbyte>(0xF7);
  Sleep(200);
  const double sysexAt = nowSeconds() - t0;
  const jint longResult = k.lib.writeLongMessage(k.env, nullptr, k.jvm.newByteArray(sysex), 300, 2000);
  // Time for the sysex to come back before the flag is set; otherwise the reader could find the
  // queue empty and leave too early. The join comes before the close, so the reader no longer
  // calls into the port while it closes.
  Sleep(300);
  done = true;
  reader.join();
  const jint closed = k.close();
  // The console file is read again further down through a second handle, which sees only what has
  // been flushed.
  std::fflush(stdout);

  // The table.
  std::string table = "  #  bytes                      timestamp s  sent at s  read at s\n";
  std::vector<std::pair<double, double>> points;
  size_t nextNoteOn = 0;
  double worstDelay = 0, earliest = 0;
  int noteOns = 0, sysexes = 0;
  for (size_t i = 0; i < received.size(); ++i) {
    const Received& r = received[i];
    // -1 means that no send time is known, as for note-offs, and leaves the column blank.
    double sentAt = -1;
    // Note-ons are paired by order, the nth received with the nth sent, without comparing keys;
    // this relies on the loopback keeping their order. Any beyond the number sent are not counted.
    if (!r.bytes.empty() && r.bytes[0] == 0x90 && nextNoteOn < sent.size()) {
      sentAt = sent[nextNoteOn++].at;
      points.push_back({sentAt, r.stamp});
      // Both extremes start at 0, so the range reported always includes 0 ms, even if every note
      // was late.
      worstDelay = std::max(worstDelay, r.stamp - sentAt);
      earliest = std::min(earliest, r.stamp - sentAt);
      ++noteOns;
    } else if (!r.bytes.empty() && r.bytes[0] == 0xF0) {
      sentAt = sysexAt;
      // Adds 1 only for a sysex with all 300 bytes and its end mark, so one that arrives in pieces
      // is not counted.
      sysexes += r.bytes.size() == sysex.size() && r.bytes.back() == 0xF7;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%3u  %-25s  %11.3f  %9s  %9.3f  (%u bytes)\n", static_cast<unsigned>(i + 1),
                  hex(r.bytes).c_str(), r.stamp, sentAt < 0 ? "" : std::to_string(sentAt).substr(0, 5).c_str(),
                  r.readAt, static_cast<unsigned>(r.bytes.size()));
    table += line;
  }
  std::fprintf(stderr, "%s", table.c_str());
  // The sysex goes out about 0.2 s after the last note-off at 6.18 s, so the axis normally ends at
  // 7 s.
  const double span = std::max(1.0, std::ceil(sysexAt));
  const bool plotted = writePlot(out + "\\midi.mvg", points, span);

  report.textf("Messages read back (%u): note-on and note-off of %u notes, then the sysex. The timestamps "
               "are the driver's milliseconds since input start, given in seconds.",
               static_cast<unsigned>(received.size()), static_cast<unsigned>(sent.size()));
  report.pre(table);
  if (plotted)
    report.image("midi.png", "Each note-on's timestamp as read back minus the time the showcase sent it, "
                             "against that time. The driver stamps in whole milliseconds since input "
                             "start, so points within a millisecond or two of the grey zero line are on time.");
  report.figure("nOpen / nClose", std::to_string(opened) + " / " + std::to_string(closed));
  report.figure("note-ons sent / read back", std::to_string(sent.size()) + " / " + std::to_string(noteOns));
  report.figure("sysex of 300 bytes (two input buffers) read back whole, with one timestamp",
                sysexes == 1 ? "yes" : "no");
  report.figure("nWriteLongMessage result", std::to_string(longResult));
  char delay[64];
  std::snprintf(delay, sizeof delay, "%.1f ms to %.1f ms", earliest * 1000, worstDelay * 1000);
  report.figure("timestamp minus send time of the note-ons", delay);

  // The library's own console lines, as the Java console shows them.
  std::string console;
  if (FILE* f = std::fopen(consoleFile.c_str(), "rb")) {
    char buffer[4096];
    // One byte is kept back for the terminator, so at most 4095 bytes of the console file are
    // used.
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    console = buffer;
    console.erase(std::remove(console.begin(), console.end(), '\r'), console.end());
    int lines = 0;
    // The line count rises only at a newline, and the text is cut just after the 24th.
    for (size_t at = 0; at < console.size(); ++at)
      if (console[at] == '\n' && ++lines == 24) {
        console.resize(at + 1);
        console += "...\n";
        break;
      }
  }
  report.text("Keyrail's console output at the start (the whole of it is out/midi-console.txt):");
  report.pre(console);
  // A second copy of the sysex fails this as surely as a lost one. The result of the close is
  // judged only in the summary row.
  const bool ok = opened == 0 && noteOns == static_cast<int>(sent.size()) && sysexes == 1 && longResult == 0;
  report.files("Keyrail.dll");
  report.summary("devices listed, port opened and closed, every note and the 300-byte sysex read back whole "
                 "with timestamps",
                 ok && closed == 0,
                 std::to_string(noteOns) + " of " + std::to_string(sent.size()) + " note-ons back, timing " + delay);
  if (!report.write(out)) std::fprintf(stderr, "cannot write the report section\n");
  std::fprintf(stderr, "%s\n", ok ? "midi showcase: all messages came back" : "midi showcase: messages missing");
  return ok ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  return showcase::runMain("showcase_midi", argc, argv,
                           [](const showcase::Options& o) { return runShowcase(o.dist, o.out); });
}
