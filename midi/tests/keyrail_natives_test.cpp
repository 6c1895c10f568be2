// Keyrail's natives through the JNI stand-in against the loopback MIDI driver, each test on a
// freshly loaded module (and so a fresh driver); standard output texts through the probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "free_record.h"
#include "fault/fault_layer.h"
#include "keyrail_fixture.h"
#include "win/child_process.h"

namespace {

using keyrailtest::kInputSelector;
using keyrailtest::kOutputSelector;
using keyrailtest::KeyrailJava;
using Bytes = std::vector<jbyte>;

constexpr jint kInvalidHandle = MMSYSERR_INVALHANDLE;

Bytes bytes(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<jbyte>(v));
  return b;
}

Bytes sysex(size_t n, int fill = 0x11) {
  Bytes b(n, static_cast<jbyte>(fill));
  for (size_t i = 1; i + 1 < n; ++i) b[i] = static_cast<jbyte>(i % 0x7F);
  b.front() = static_cast<jbyte>(0xF0);
  b.back() = static_cast<jbyte>(0xF7);
  return b;
}

class Keyrail : public ::testing::Test {
 protected:
  void SetUp() override { k = std::make_unique<KeyrailJava>(); }
  void TearDown() override {
    k->close();
    EXPECT_EQ(k->jvm.check(), "");
    k.reset();
  }
  LoopbackDriver& driver() { return *k->driver; }
  void openOne() {
    driver().setDevices(1, 1, "Loopback");
    ASSERT_EQ(k->open(), 0);
    driver().calls();
  }
  void injectShort(DWORD packed, LONG stamp = 0) {
    driver().injectShort(packed, stamp);
    driver().sync();
  }
  void injectLong(const Bytes& b, LONG stamp = 0, LONG step = 0) {
    driver().injectLong(reinterpret_cast<const BYTE*>(b.data()), static_cast<DWORD>(b.size()), stamp, step);
    driver().sync();
  }
  jint waiting() { return k->lib.messagesWaiting(k->env, nullptr); }
  // One nReadMessage with MAXLENGTH into an array of 1024 bytes; the bytes read.
  Bytes read(jint maxLength) {
    jbyteArray a = k->jvm.newByteArray(1024);
    const jint n = k->lib.readMessage(k->env, nullptr, a, maxLength);
    const Bytes all = k->jvm.byteArray(a);
    return Bytes(all.begin(), all.begin() + std::max(0, n));
  }
  // One nReadMessageToObject; the bytes read and the timeStamp field after it.
  Bytes readToObject(jint maxLength, double* stamp) {
    jobject m = k->newMessage(1024);
    const jint n = k->lib.readMessageToObject(k->env, nullptr, m, maxLength);
    *stamp = k->jvm.getDouble(m, "timeStamp");
    const Bytes all = k->jvm.byteArray(static_cast<jbyteArray>(k->jvm.getObject(m, "messageData")));
    return Bytes(all.begin(), all.begin() + std::max(0, n));
  }
  jint reset() { return k->lib.resetInput(k->env, nullptr); }

  std::unique_ptr<KeyrailJava> k;
};

TEST_F(Keyrail, DevicesListedThroughTheSelectorFields) {
  driver().setDevices(0, 3, "P\xe9riph");  // a name in the system code page
  EXPECT_EQ(k->lib.getNumDevices(k->env, k->keyrailClass, kInputSelector), 0);
  EXPECT_EQ(k->lib.getNumDevices(k->env, k->keyrailClass, kOutputSelector), 3);
  EXPECT_EQ(k->lib.getNumDevices(k->env, k->keyrailClass, 7), -1);
  jstring name = k->lib.getDeviceName(k->env, k->keyrailClass, kOutputSelector, 2);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(k->jvm.string(name), "P\u00e9riph Out 2");
  EXPECT_EQ(k->lib.getDeviceName(k->env, k->keyrailClass, kOutputSelector, 3), nullptr);
  EXPECT_EQ(k->lib.getDeviceName(k->env, k->keyrailClass, kInputSelector, 0), nullptr);
  EXPECT_EQ(k->lib.getDeviceName(k->env, k->keyrailClass, 7, 0), nullptr);
  // The values are read at every call, not kept.
  k->jvm.setStaticInt(k->keyrailClass, "KEYRAIL_INPUT", 7);
  EXPECT_EQ(k->lib.getNumDevices(k->env, k->keyrailClass, 7), 0);
  EXPECT_FALSE(k->jvm.exceptionPending());

  jclass partial = k->jvm.defineClass("tonbrel/Partial", {{"KEYRAIL_INPUT", "I", true}});
  EXPECT_EQ(k->lib.getNumDevices(k->env, partial, 0), -1);
  EXPECT_EQ(k->jvm.pendingExceptionClass(), "java/lang/NoSuchFieldError");
  k->jvm.clearException();
  EXPECT_EQ(k->lib.getDeviceName(k->env, partial, 0, 0), nullptr);
  EXPECT_EQ(k->jvm.pendingExceptionClass(), "java/lang/NoSuchFieldError");
  k->jvm.clearException();
}

TEST_F(Keyrail, OpenRefusalsLeaveNothingOpen) {
  struct Case {
    LONG inputs, outputs;
    jint input, output;
  } cases[] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, -1, 0}, {1, 1, 0, 1}, {1, 1, 0, -1}, {2, 2, 0, 2}};
  for (const Case& c : cases) {
    driver().setDevices(c.inputs, c.outputs, "Loopback");
    EXPECT_EQ(k->open(c.input, c.output), -1) << c.inputs << " " << c.outputs << " " << c.input << " " << c.output;
    const LoopbackStats s = driver().stats();
    EXPECT_EQ(s.inputOpen + s.outputOpen, 0);
  }
  EXPECT_EQ(k->lib.messagesWaiting(k->env, nullptr), 0);
}

TEST_F(Keyrail, OpenWithoutDeviceNumberFieldsRefusesWithThePendingError) {
  driver().setDevices(1, 1, "Loopback");
  jclass bare = k->jvm.defineClass("tonbrel/Bare", {{"inputDeviceNumber", "I"}});
  EXPECT_EQ(k->lib.open(k->env, k->jvm.newObject(bare)), -1);
  EXPECT_EQ(k->jvm.pendingExceptionClass(), "java/lang/NoSuchFieldError");
  k->jvm.clearException();
  EXPECT_EQ(driver().calls(), "");
}

TEST_F(Keyrail, FailuresWhileOpeningCloseWhatWasOpened) {
  struct Case {
    const char* function;
    UINT code;
    LONG count;
    jint expected;
  } cases[] = {
      {"midiOutOpen", MMSYSERR_NOMEM, 1, MMSYSERR_NOMEM},
      {"midiInOpen", MMSYSERR_ALLOCATED, 1, MMSYSERR_ALLOCATED},
      {"midiInPrepareHeader", MMSYSERR_NOMEM, 2, 1},
      {"midiInAddBuffer", MMSYSERR_NOMEM, 1, 1},
      {"midiInStart", MMSYSERR_ERROR, 1, MMSYSERR_ERROR},
  };
  driver().setDevices(1, 1, "Loopback");
  for (const Case& c : cases) {
    driver().failCall(c.function, c.code, c.count);
    EXPECT_EQ(k->open(), c.expected) << c.function;
    const LoopbackStats s = driver().stats();
    EXPECT_EQ(s.inputOpen + s.outputOpen, 0) << c.function;
    EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, 0x90, 1, 1), kInvalidHandle);
  }
  driver().calls();
  driver().failCall("midiInOpen", MMSYSERR_ALLOCATED, 1);
  k->open();
  EXPECT_EQ(driver().calls(),
            "midiOutGetNumDevs,midiInGetNumDevs,midiOutOpen,midiInOpen,midiOutReset,midiOutClose");
  EXPECT_EQ(k->open(), 0);  // and the next open works
}

// What only the platform can refuse, through the fault layer in the library: the port's memory
// (each of its blocks, before and after the output device opens) and its output event. The open
// answers -1 and leaves nothing open and nothing allocated; the next open works.
TEST_F(Keyrail, PortMemoryOrEventRefusedReleasesEverything) {
  driver().setDevices(1, 1, "Loopback");
  ASSERT_GT(fault::attach(k->lib.module), 0);
  ASSERT_EQ(k->open(), 0);  // what a first open sets up for the process
  k->close();
  fault::resetCounts();
  ASSERT_EQ(k->open(), 0);
  k->close();
  // The header, two long-input buffers, the ring and its stamps, then the two input headers.
  const unsigned blocks = fault::count("msvcrt.dll!malloc");
  EXPECT_EQ(blocks, 7u);
  // The first refused allocation sets up, once, what the C++ runtime keeps to report one.
  fault::failCall("msvcrt.dll!malloc", 1);
  EXPECT_EQ(k->open(), -1);
  fault::disarm();
  const fault::HeapHeld before = fault::heapHeld();
  for (unsigned n = 1; n <= blocks + 1; ++n) {
    const bool event = n > blocks;
    SCOPED_TRACE(event ? std::string("the output event") : "block " + std::to_string(n));
    fault::failCall(event ? "kernel32.dll!CreateEventA" : "msvcrt.dll!malloc", event ? 1 : n);
    EXPECT_EQ(k->open(), -1);
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
    const LoopbackStats st = driver().stats();
    EXPECT_EQ(st.inputOpen + st.outputOpen, 0);
    EXPECT_EQ(fault::heapHeld().blocks, before.blocks);
    EXPECT_EQ(fault::heapHeld().bytes, before.bytes);
    EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, 0x90, 1, 1), kInvalidHandle);
  }
  EXPECT_EQ(k->open(), 0);
  k->close();
  fault::detachAll();
}

// The output event cannot be reset before a long message: the header is unprepared, the array
// released, nothing sent, -1.
TEST_F(Keyrail, LongOutputWhoseEventCannotBeResetIsNotSent) {
  openOne();
  ASSERT_GT(fault::attach(k->lib.module), 0);
  fault::failCall("kernel32.dll!ResetEvent", 1);
  jbyteArray data = k->jvm.newByteArray(sysex(10));
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 1000), -1);
  EXPECT_EQ(fault::fired().size(), 1u);
  fault::disarm();
  const LoopbackStats s = driver().stats();
  EXPECT_EQ(s.longOut, 0);
  EXPECT_EQ(s.outPrepared, 0);
  EXPECT_TRUE(k->jvm.unreleased().empty());
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 1000), 0);
  EXPECT_EQ(driver().stats().longOut, 1);
  fault::detachAll();
}

// A second open replaces the port: the old devices are closed before the new ones open.
TEST_F(Keyrail, OpenWhileOpenClosesTheOldPortFirst) {
  driver().setDevices(2, 2, "Loopback");
  ASSERT_EQ(k->open(0, 0), 0);
  injectShort(0x403C90, 5);
  driver().calls();
  ASSERT_EQ(k->open(1, 1), 0);
  const std::string calls = driver().calls();
  EXPECT_EQ(calls.find("midiOutReset,midiOutClose,midiInReset,midiInClose,"), 0u) << calls;
  EXPECT_EQ(waiting(), 0);
  injectShort(0x05C1, 6);
  EXPECT_EQ(read(16), bytes({0xC1, 0x05}));
}

TEST_F(Keyrail, NoteOnReadBackWithItsTimestampInSeconds) {
  openOne();
  injectShort(0x643C90, 1500);
  EXPECT_EQ(waiting(), 1);
  double stamp = 0;
  EXPECT_EQ(readToObject(16, &stamp), bytes({0x90, 0x3C, 0x64}));
  EXPECT_DOUBLE_EQ(stamp, 1.5);
  EXPECT_EQ(waiting(), 0);
  // Nothing to read: 0, the array untouched and the timeStamp field kept as it was.
  jobject m = k->jvm.newObject(k->messageClass);
  k->jvm.setObject(m, "messageData", k->jvm.newByteArray({9, 9}));
  k->jvm.setDouble(m, "timeStamp", 42.0);
  EXPECT_EQ(k->lib.readMessageToObject(k->env, nullptr, m, 2), 0);
  EXPECT_EQ(k->jvm.getDouble(m, "timeStamp"), 42.0);
  EXPECT_EQ(k->jvm.byteArray(static_cast<jbyteArray>(k->jvm.getObject(m, "messageData"))), bytes({9, 9}));
}

TEST_F(Keyrail, ReadToObjectRefusesObjectsWithoutTheFields) {
  openOne();
  injectShort(0x403C90, 1);
  for (const char* missing : {"timeStamp", "messageData"}) {
    std::vector<orvane::testing::FieldDef> fields;
    if (std::string(missing) != "timeStamp") fields.push_back({"timeStamp", "D"});
    if (std::string(missing) != "messageData") fields.push_back({"messageData", "[B"});
    jclass cls = k->jvm.defineClass(std::string("tonbrel/No_") + missing, fields);
    EXPECT_EQ(k->lib.readMessageToObject(k->env, nullptr, k->jvm.newObject(cls), 16), -1);
    EXPECT_EQ(k->jvm.pendingExceptionClass(), "java/lang/NoSuchFieldError");
    k->jvm.clearException();
  }
  // A message object whose array is null is refused too.
  EXPECT_EQ(k->lib.readMessageToObject(k->env, nullptr, k->jvm.newObject(k->messageClass), 16), -1);
  EXPECT_EQ(waiting(), 1);
}

// The Java lengths are checked against the arrays: a read never writes past the array it was
// given (the rest of the message stays for the next reads), a length of 0 or less reads nothing,
// and a null array or message object is refused.
TEST_F(Keyrail, ReadsKeepToTheArrayTheyAreGiven) {
  openOne();
  const Bytes sx = sysex(200);
  injectLong(sx, 10);
  jbyteArray small = k->jvm.newByteArray(4);
  EXPECT_EQ(k->lib.readMessage(k->env, nullptr, small, 64), 4);
  EXPECT_EQ(k->jvm.byteArray(small), Bytes(sx.begin(), sx.begin() + 4));
  for (jint maxLength : {0, -1}) EXPECT_EQ(k->lib.readMessage(k->env, nullptr, small, maxLength), 0);
  EXPECT_EQ(k->lib.readMessage(k->env, nullptr, nullptr, 16), 0);
  EXPECT_EQ(k->lib.readMessage(k->env, nullptr, k->jvm.newByteArray(0), 16), 0);

  jobject m = k->newMessage(8);
  EXPECT_EQ(k->lib.readMessageToObject(k->env, nullptr, m, 64), 8);
  EXPECT_EQ(k->jvm.byteArray(static_cast<jbyteArray>(k->jvm.getObject(m, "messageData"))),
            Bytes(sx.begin() + 4, sx.begin() + 12));
  for (jint maxLength : {0, -5}) EXPECT_EQ(k->lib.readMessageToObject(k->env, nullptr, m, maxLength), -1);
  EXPECT_EQ(k->lib.readMessageToObject(k->env, nullptr, k->newMessage(0), 16), -1);
  EXPECT_EQ(k->lib.readMessageToObject(k->env, nullptr, nullptr, 16), -1);

  EXPECT_EQ(waiting(), 1);
  double stamp = 0;
  EXPECT_EQ(readToObject(1024, &stamp), Bytes(sx.begin() + 12, sx.end()));
  EXPECT_DOUBLE_EQ(stamp, 0.01);
  EXPECT_EQ(waiting(), 0);
}

// A long message goes out only when its length lies within the array: the driver never reads
// past it and never gets a negative length as a huge one.
TEST_F(Keyrail, LongOutputKeepsToTheArray) {
  openOne();
  const Bytes message = sysex(10);
  jbyteArray data = k->jvm.newByteArray(message);
  for (jint length : {11, 64, 0, -1, INT32_MIN})
    EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, length, 100), -1) << length;
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, nullptr, 10, 100), -1);
  EXPECT_EQ(driver().stats().longOut, 0);
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 1000), 0);
  driver().sync();
  EXPECT_EQ(read(1024), message);
}

TEST_F(Keyrail, RealTimeAndUndefinedStatusBytes) {
  openOne();
  for (DWORD status : {0xF8u, 0xFEu, 0xF8u}) injectShort(status);
  EXPECT_EQ(waiting(), 0);
  for (DWORD status : {0xFAu, 0xFBu, 0xFCu, 0xFFu}) injectShort(status);
  EXPECT_EQ(waiting(), 4);
  for (int status : {0xFA, 0xFB, 0xFC, 0xFF}) EXPECT_EQ(read(16), bytes({status}));
  injectShort(0xF4);
  EXPECT_EQ(waiting(), -1);
  injectShort(0x403C90);  // dropped while latched
  EXPECT_EQ(read(16), Bytes{});
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(waiting(), 0);
  injectShort(0x403C90);
  EXPECT_EQ(read(16), bytes({0x90, 0x3C, 0x40}));
}

TEST_F(Keyrail, SysexInOneBufferAndSplitOverSeveral) {
  openOne();
  const Bytes small = sysex(100);
  injectLong(small, 250);
  EXPECT_EQ(waiting(), 1);
  double stamp = 0;
  EXPECT_EQ(readToObject(1024, &stamp), small);
  EXPECT_DOUBLE_EQ(stamp, 0.25);
  // 600 bytes arrive in three buffers stamped 1000, 1007, 1014; one message, the first stamp.
  const Bytes big = sysex(600, 0x22);
  injectLong(big, 1000, 7);
  EXPECT_EQ(driver().stats().longIn, 4);
  injectShort(0x403C90, 2000);
  EXPECT_EQ(waiting(), 2);
  EXPECT_EQ(readToObject(1024, &stamp), big);
  EXPECT_DOUBLE_EQ(stamp, 1.0);
  EXPECT_EQ(readToObject(1024, &stamp), bytes({0x90, 0x3C, 0x40}));
  EXPECT_DOUBLE_EQ(stamp, 2.0);
  EXPECT_EQ(driver().stats().bytesLost, 0);
}

// Start arriving between the two buffers of one sysex: the sysex is read whole with its time,
// then the start with its own.
TEST_F(Keyrail, RealTimeBetweenSysexBuffersFollowsTheSysex) {
  openOne();
  const Bytes sx = sysex(300, 0x44);
  injectLong(Bytes(sx.begin(), sx.begin() + 256), 100);
  injectShort(0xFA, 150);
  injectLong(Bytes(sx.begin() + 256, sx.end()), 200);
  EXPECT_EQ(waiting(), 2);
  double stamp = 0;
  EXPECT_EQ(readToObject(1024, &stamp), sx);
  EXPECT_DOUBLE_EQ(stamp, 0.1);
  EXPECT_EQ(readToObject(1024, &stamp), bytes({0xFA}));
  EXPECT_DOUBLE_EQ(stamp, 0.15);
  EXPECT_EQ(waiting(), 0);
}

TEST_F(Keyrail, PartialReadsWithMaxLength) {
  openOne();
  injectShort(0x643C90, 300);
  double stamp = 0;
  EXPECT_EQ(readToObject(2, &stamp), bytes({0x90, 0x3C}));
  EXPECT_EQ(waiting(), 1);
  EXPECT_DOUBLE_EQ(stamp, 0.3);
  EXPECT_EQ(readToObject(2, &stamp), bytes({0x64}));
  EXPECT_DOUBLE_EQ(stamp, 0.3);
  EXPECT_EQ(waiting(), 0);
  // A sysex whose data bytes exactly fill maxLength: its F7 comes alone in the next read.
  injectLong(bytes({0xF0, 1, 2, 0xF7}), 400);
  EXPECT_EQ(read(3), bytes({0xF0, 1, 2}));
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(read(3), bytes({0xF7}));
  EXPECT_EQ(waiting(), 0);
}

// The tail of a sysex that began before the start is dropped whether or not a message came
// before it: a Java loop "while waiting > 0, read" ends, and each message keeps its own time.
TEST_F(Keyrail, TailOfASysexBeganBeforeTheStartIsDropped) {
  openOne();
  injectLong(bytes({1, 2, 3, 4}), 10);
  EXPECT_EQ(driver().stats().buffersQueued, 2);  // handed back all the same
  injectShort(0xFA, 20);
  injectLong(bytes({5, 6, 0xF7}), 30);
  injectShort(0x643C90, 40);
  injectShort(0x003C80, 50);
  const struct {
    Bytes bytes;
    double stamp;
  } want[] = {{bytes({0xFA}), 0.02}, {bytes({0x90, 0x3C, 0x64}), 0.04}, {bytes({0x80, 0x3C, 0x00}), 0.05}};
  size_t n = 0;
  for (int guard = 0; waiting() > 0 && guard < 10; ++guard, ++n) {
    double stamp = 0;
    const Bytes got = readToObject(16, &stamp);
    ASSERT_LT(n, std::size(want));
    EXPECT_EQ(got, want[n].bytes);
    EXPECT_DOUBLE_EQ(stamp, want[n].stamp);
  }
  EXPECT_EQ(n, std::size(want));
  EXPECT_EQ(waiting(), 0);
}

// A dump cut off without its F7 (the device was switched off), then only transport: each start
// and stop is read, in order with its own time, and the queue never overflows.
TEST_F(Keyrail, TransportAfterADumpThatNeverEndsIsNotHeldForEver) {
  openOne();
  Bytes dump(256, 0x11);
  dump[0] = static_cast<jbyte>(0xF0);
  injectLong(dump, 100);
  injectShort(0xFA, 2000);
  EXPECT_EQ(waiting(), 2);
  double stamp = 0;
  EXPECT_EQ(readToObject(1024, &stamp), dump);
  EXPECT_EQ(readToObject(16, &stamp), bytes({0xFA}));
  EXPECT_DOUBLE_EQ(stamp, 2.0);
  for (int batch = 0; batch < 11; ++batch) {
    for (int i = 0; i < 100; ++i) driver().injectShort(i % 2 ? 0xFC : 0xFA, 2001 + batch * 100 + i);
    driver().sync();
    ASSERT_EQ(waiting(), 100) << batch;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(read(16), bytes({i % 2 ? 0xFC : 0xFA})) << batch << " " << i;
  }
  injectShort(0x403C90, 4000);
  EXPECT_EQ(readToObject(16, &stamp), bytes({0x90, 0x3C, 0x40}));
  EXPECT_DOUBLE_EQ(stamp, 4.0);
}

// After the start a sequencer sends only clock: its ticks a second after the dump stopped end it,
// and the start and stop held behind it come out with their own times.
TEST_F(Keyrail, ClockAloneReleasesTransportHeldBehindADumpThatNeverEnds) {
  openOne();
  injectLong(bytes({0xF0, 1, 2}), 110);
  injectShort(0xFA, 120);
  injectShort(0xFC, 130);
  for (LONG t = 140; t <= 2140; t += 20) driver().injectShort(0xF8, t);
  driver().sync();
  EXPECT_EQ(waiting(), 3);
  const struct {
    Bytes bytes;
    double stamp;
  } want[] = {{bytes({0xF0, 1, 2}), 0.11}, {bytes({0xFA}), 0.12}, {bytes({0xFC}), 0.13}};
  for (const auto& w : want) {
    double stamp = 0;
    EXPECT_EQ(readToObject(16, &stamp), w.bytes);
    EXPECT_DOUBLE_EQ(stamp, w.stamp);
  }
  EXPECT_EQ(waiting(), 0);
}

TEST_F(Keyrail, OverflowAt768BytesLatchesUntilResetInput) {
  openOne();
  for (int i = 0; i < 256; ++i) driver().injectShort(0x403C90, i);
  driver().sync();
  EXPECT_EQ(waiting(), 256);
  injectLong(sysex(256));  // would leave no byte free
  EXPECT_EQ(waiting(), -1);
  EXPECT_EQ(driver().stats().buffersQueued, 2);
  EXPECT_EQ(read(16), bytes({0x90, 0x3C, 0x40}));  // what was queued is still read
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(read(16), Bytes{});
  EXPECT_EQ(driver().stats().buffersQueued, 2);
  injectLong(sysex(256));
  EXPECT_EQ(waiting(), 1);
}

TEST_F(Keyrail, QueueBoundaryAt1021Bytes) {
  openOne();
  const auto fill1021 = [&] {
    for (int i = 0; i < 340; ++i) driver().injectShort(0x403C90, i);
    driver().injectShort(0xFA, 0);
    driver().sync();
    ASSERT_EQ(waiting(), 341);
  };
  fill1021();
  injectShort(0x05C0);
  EXPECT_EQ(waiting(), 342);
  ASSERT_EQ(reset(), 0);
  fill1021();
  injectShort(0x403C90);
  EXPECT_EQ(waiting(), -1);
}

TEST_F(Keyrail, ShortOutputPacking) {
  openOne();
  struct Case {
    jint status, data1, data2;
    DWORD packed;
  } cases[] = {{0x90, 60, 100, 0x643C90}, {0x3C, 60, 100, 0x643C}, {0x1C0, 5, 0, 0x05C0}, {0x80, 0x13C, -1, 0xFF3C80}};
  for (const Case& c : cases) {
    EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, c.status, c.data1, c.data2), 0);
    EXPECT_EQ(driver().stats().lastShortOut, c.packed) << std::hex << c.packed;
  }
  driver().sync();
  ASSERT_EQ(reset(), 0);  // drop what the table looped back
  // Looped back: note-on, then running status repeats it, then a program change.
  k->lib.writeShortMessage(k->env, nullptr, 0x90, 60, 100);
  k->lib.writeShortMessage(k->env, nullptr, 0, 0x3E, 0x5A);  // no status: data bytes only
  k->lib.writeShortMessage(k->env, nullptr, 0xC0, 5, 99);
  driver().sync();
  EXPECT_EQ(read(16), bytes({0x90, 0x3C, 0x64}));
  EXPECT_EQ(read(16), bytes({0x90, 0x3E, 0x5A}));
  EXPECT_EQ(read(16), bytes({0xC0, 0x05}));
}

TEST_F(Keyrail, LongOutputFinishedAtOnceOrByTheDriverThread) {
  openOne();
  for (LONG mode : {LONG{kLongOutputAtOnce}, LONG{kLongOutputAsync}, LONG{30}}) {
    driver().setLongOutput(mode);
    const Bytes message = sysex(40, 0x33);
    jbyteArray data = k->jvm.newByteArray(message);
    EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 40, 5000), 0) << mode;
    driver().sync();
    EXPECT_EQ(driver().stats().outPrepared, 0);
    EXPECT_EQ(read(1024), message) << mode;  // looped back to the input
  }
  EXPECT_EQ(driver().stats().outResets, 0);
}

TEST_F(Keyrail, LongOutputTimeOutResetsTheOutput) {
  openOne();
  for (LONG mode : {LONG{kLongOutputNever}, LONG{3000}}) {
    driver().setLongOutput(mode);
    const LONG resets = driver().stats().outResets;
    jbyteArray data = k->jvm.newByteArray(sysex(10));
    EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, mode == kLongOutputNever ? 0 : 50), 0);
    const LoopbackStats s = driver().stats();
    EXPECT_EQ(s.outResets, resets + 1);
    EXPECT_EQ(s.outPrepared, 0);
  }
  driver().sync();
  EXPECT_EQ(waiting(), 0);  // nothing was played
}

// A failed wait: the output is reset before the array is released, the header unprepared.
TEST_F(Keyrail, LongOutputWaitFailureTakesTheMessageBackAndReleasesTheArray) {
  openOne();
  driver().setLongOutput(kLongOutputBreakEvent);
  jbyteArray data = k->jvm.newByteArray(sysex(10));
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 1000), -1);
  const LoopbackStats s = driver().stats();
  EXPECT_EQ(s.outResets, 1);
  EXPECT_EQ(s.outPrepared, 0);
  EXPECT_EQ(s.longOutDone, 1);
  EXPECT_TRUE(k->jvm.unreleased().empty());
}

TEST_F(Keyrail, LongOutputDriverErrorsPassedThrough) {
  openOne();
  driver().failCall("midiOutPrepareHeader", MIDIERR_NODEVICE, 1);
  jbyteArray data = k->jvm.newByteArray(sysex(10));
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 100), MIDIERR_NODEVICE);
  driver().failCall("midiOutLongMsg", MIDIERR_NOTREADY, 1);
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 100), MIDIERR_NOTREADY);
  EXPECT_EQ(driver().stats().outPrepared, 0);
}

TEST_F(Keyrail, WithoutAPort) {
  EXPECT_EQ(k->close(), 0);
  EXPECT_EQ(k->close(), 0);
  jbyteArray data = k->jvm.newByteArray(sysex(10));
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 100), -1);
  EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, 0x90, 1, 2), kInvalidHandle);
  EXPECT_EQ(reset(), kInvalidHandle);
  EXPECT_EQ(read(16), Bytes{});
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(driver().calls(), "midiOutShortMsg,midiInReset");
}

TEST_F(Keyrail, OverflowStillReportedAfterClose) {
  openOne();
  injectShort(0xF4);
  k->close();
  EXPECT_EQ(waiting(), -1);
  ASSERT_EQ(k->open(), 0);
  EXPECT_EQ(waiting(), 0);
}

// A buffer whose callback was under way during the reset is queued again after it: the close and
// nResetInput reset again, so the driver holds no buffer when they are freed or queued anew.
TEST_F(Keyrail, BufferRequeuedDuringTheResetIsTakenBackToo) {
  openOne();
  driver().raceNextReset();
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(driver().stats().buffersQueued, 2);
  EXPECT_EQ(waiting(), 0);
  injectShort(0x403C90, 1);
  EXPECT_EQ(read(16), bytes({0x90, 0x3C, 0x40}));
  driver().raceNextReset();
  EXPECT_EQ(k->close(), 0);
  const LoopbackStats s = driver().stats();
  EXPECT_EQ(s.inputOpen, 0);
  EXPECT_EQ(s.buffersQueued, 0);
  EXPECT_EQ(k->open(), 0);
}

// Input keeps arriving from the driver thread while the port closes.
TEST_F(Keyrail, CloseWhileInputIsArriving) {
  openOne();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const Bytes sx = sysex(300);
    for (int i = 0; !stop; ++i) {
      driver().injectShort(0x403C90, i);
      if (i % 8 == 0) driver().injectLong(reinterpret_cast<const BYTE*>(sx.data()), 300, i, 0);
      if (i % 64 == 0) Sleep(1);
    }
  });
  for (int round = 0; round < 40; ++round) {
    Sleep(5);
    read(1024);
    EXPECT_EQ(k->close(), 0);
    EXPECT_EQ(driver().stats().inputOpen, 0) << "round " << round;  // the device was released
    EXPECT_EQ(waiting(), waiting() < 0 ? -1 : 0);
    const jint opened = k->open();
    EXPECT_EQ(opened, 0) << "round " << round;
    if (opened != 0) break;
  }
  stop = true;
  feeder.join();
  const LoopbackStats s = driver().stats();
  EXPECT_EQ(s.inputOpen, 1);
  EXPECT_GT(s.shortIn, 0);
}

// ---- drivers that keep what they should give back ---------------------------------------------

// A driver keeps input buffers through its reset (or its reset fails): nResetInput does not queue
// them again, and the close leaves them and their headers allocated (the driver still writes
// into them when it gives them back late, and that late callback is ignored) while the port
// closes all the same and opens again once the device is gone.
TEST_F(Keyrail, CloseLeavesToTheDriverTheInputBuffersItKeeps) {
  const struct {
    const char* what;
    bool failReset;
    jint resetResult;
    LONG held;
  } cases[] = {{"a buffer kept", false, MIDIERR_STILLPLAYING, 1}, {"every reset fails", true, MMSYSERR_ERROR, 2}};
  driver().setDevices(1, 1, "Loopback");
  for (const auto& c : cases) {
    ASSERT_EQ(k->open(), 0) << c.what;
    injectShort(0x403C90, 1);
    keyrailtest::FreeRecord freed(k->lib.module);
    if (c.failReset) {
      driver().failCall("midiInReset", MMSYSERR_ERROR, -1);
    } else {
      driver().keepInputOnReset(1);
    }
    EXPECT_EQ(reset(), c.resetResult) << c.what;
    EXPECT_EQ(k->close(), 0) << c.what;
    MIDIHDR* held[2] = {};
    ASSERT_EQ(driver().held(FALSE, held, 2), c.held) << c.what;
    for (LONG i = 0; i < c.held; ++i) {
      EXPECT_FALSE(freed.freed(held[i])) << c.what;
      EXPECT_FALSE(freed.freed(held[i]->lpData)) << c.what;
    }
    LoopbackStats s = driver().stats();
    EXPECT_EQ(s.outputOpen, 0) << c.what;
    EXPECT_EQ(s.inputOpen, 1) << c.what;  // the device refused to close while it held them
    EXPECT_EQ(waiting(), 0) << c.what;

    // The driver gives them back late, filled: nothing is queued again, nothing reaches a queue.
    const BYTE late[] = {0xF0, 0x7D, 0x01, 0xF7};
    driver().returnInput(late, sizeof late);
    EXPECT_EQ(driver().held(FALSE, held, 2), 0) << c.what;
    s = driver().stats();
    EXPECT_EQ(s.heldHeaderReused, 0) << c.what;
    EXPECT_EQ(s.heldHeaderChanged, 0) << c.what;

    driver().failCall("midiInReset", 0, 0);
    driver().keepInputOnReset(0);
    driver().unplug();
    ASSERT_EQ(k->open(), 0) << c.what;
    EXPECT_EQ(waiting(), 0) << c.what;
    injectShort(0x05C0, 2);
    EXPECT_EQ(read(16), bytes({0xC0, 0x05})) << c.what;
    EXPECT_EQ(k->close(), 0) << c.what;
  }
}

// A long message times out and the driver gives its header back only some time after the reset,
// or never: the array's elements stay with the driver (not released), the header is not used for
// the next message, whose wait is not ended by the late return, and the port closes.
TEST_F(Keyrail, LongOutputKeptAfterTheTimeOutIsNeitherReleasedNorReused) {
  for (LONG mode : {LONG{400}, LONG{kResetKeeps}}) {
    openOne();
    keyrailtest::FreeRecord freed(k->lib.module);
    driver().setLongOutput(kLongOutputNever);
    driver().setOutputReset(mode);
    jbyteArray first = k->jvm.newByteArray(sysex(10));
    EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, first, 10, 50), MIDIERR_STILLPLAYING) << mode;
    MIDIHDR* kept = nullptr;
    ASSERT_EQ(driver().held(TRUE, &kept, 1), 1) << mode;
    jbyte* const keptBytes = reinterpret_cast<jbyte*>(kept->lpData);
    EXPECT_EQ(k->jvm.unreleased().size(), 1u) << mode;

    driver().setLongOutput(700);  // the next message is finished 700 ms after it is sent
    const Bytes next = sysex(20, 0x22);
    jbyteArray second = k->jvm.newByteArray(next);
    EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, second, 20, 5000), 0) << mode;
    EXPECT_EQ(k->jvm.unreleased().size(), 1u) << mode;
    driver().sync();
    EXPECT_EQ(read(1024), next) << mode;  // played: the first message was not

    if (mode == kResetKeeps) {
      EXPECT_EQ(k->close(), 0);
      EXPECT_FALSE(freed.freed(kept));
      EXPECT_EQ(driver().stats().outputOpen, 1);  // it refused to close while it held the header
      driver().unplug();
    } else {
      for (int i = 0; i < 400 && driver().held(TRUE, &kept, 1) > 0; ++i) Sleep(5);
      EXPECT_EQ(driver().held(TRUE, nullptr, 0), 0);
      EXPECT_FALSE(freed.freed(kept));
      EXPECT_EQ(k->close(), 0);
      EXPECT_EQ(driver().stats().outputOpen, 0);
    }
    const LoopbackStats s = driver().stats();
    EXPECT_EQ(s.heldHeaderReused, 0) << mode;
    EXPECT_EQ(s.heldHeaderChanged, 0) << mode;
    // The driver has let go of the first array's elements now: the test gives them back.
    k->env->ReleaseByteArrayElements(first, keptBytes, JNI_ABORT);
    EXPECT_TRUE(k->jvm.unreleased().empty()) << mode;
    driver().setOutputReset(kResetReturnsAtOnce);
    driver().setLongOutput(kLongOutputAsync);
    ASSERT_EQ(k->open(), 0) << mode;
    EXPECT_EQ(k->close(), 0) << mode;
  }
}

// ---- devices that fail or go away while in use ------------------------------------------------

// A driver that fails a short message (an interface unplugged, a device not ready) has its code
// handed back unchanged, and the port stays usable.
TEST_F(Keyrail, ShortOutputDriverErrorsPassedThroughUnchanged) {
  openOne();
  for (UINT code : {UINT{MMSYSERR_NODRIVER}, UINT{MIDIERR_NODEVICE}, UINT{MIDIERR_NOTREADY}, UINT{MMSYSERR_ERROR}}) {
    const LONG accepted = driver().stats().shortOut;
    driver().failCall("midiOutShortMsg", code, 1);
    EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, 0x90, 60, 100), static_cast<jint>(code)) << code;
    EXPECT_EQ(driver().stats().shortOut, accepted) << code;
    EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, 0x80, 60, 0), 0) << code;
  }
}

// nResetInput whose reset works but whose restart fails answers the restart's result: 1 when a
// buffer cannot be prepared or queued, midiInStart's code as it is. Input stays stopped until a
// reset succeeds, and the close still releases the device.
TEST_F(Keyrail, ResetInputWhoseRestartFailsAnswersTheRestart) {
  const struct {
    const char* function;
    UINT code;
    LONG count;  // which call of FUNCTION fails
    jint expected;
  } cases[] = {
      {"midiInPrepareHeader", MMSYSERR_NODRIVER, 1, 1},
      {"midiInPrepareHeader", MMSYSERR_NOMEM, 2, 1},
      {"midiInAddBuffer", MMSYSERR_NODRIVER, 2, 1},
      {"midiInStart", MMSYSERR_NODRIVER, 1, MMSYSERR_NODRIVER},
  };
  driver().setDevices(1, 1, "Loopback");
  for (const auto& c : cases) {
    ASSERT_EQ(k->open(), 0) << c.function;
    injectShort(0x403C90, 1);
    driver().failCall(c.function, c.code, c.count);
    EXPECT_EQ(reset(), c.expected) << c.function << " " << c.count;
    EXPECT_EQ(driver().stats().inputStarted, 0) << c.function;
    EXPECT_EQ(waiting(), 0) << c.function;  // the reset itself cleared the queue
    injectShort(0x05C0, 2);
    EXPECT_EQ(waiting(), 0) << c.function;
    EXPECT_EQ(reset(), 0) << c.function;  // the driver works again: input restarts
    injectShort(0x06C0, 3);
    EXPECT_EQ(read(16), bytes({0xC0, 0x06})) << c.function;
    EXPECT_EQ(k->close(), 0) << c.function;
    const LoopbackStats s = driver().stats();
    EXPECT_EQ(s.inputOpen + s.outputOpen, 0) << c.function;
  }
}

// Both long buffers are refused when handed back: long input stops (the driver has no buffer to
// fill and drops the bytes) while short input goes on; what was queued is still read, and
// nResetInput hands both buffers to the driver again.
TEST_F(Keyrail, LongInputStopsWhenBothBuffersAreRefusedOnRequeue) {
  openOne();
  driver().failCall("midiInAddBuffer", MMSYSERR_NOMEM, -1);
  const Bytes first = sysex(20, 0x11), second = sysex(30, 0x22);
  injectLong(first, 10);
  injectLong(second, 20);
  EXPECT_EQ(driver().stats().buffersQueued, 0);
  injectLong(sysex(40, 0x33), 30);  // nowhere to go
  EXPECT_EQ(driver().stats().bytesLost, 40);
  injectShort(0x403C90, 40);
  EXPECT_EQ(waiting(), 3);
  EXPECT_EQ(read(1024), first);
  EXPECT_EQ(read(1024), second);
  EXPECT_EQ(read(16), bytes({0x90, 0x3C, 0x40}));
  driver().failCall("midiInAddBuffer", 0, 0);
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(driver().stats().buffersQueued, 2);
  const Bytes later = sysex(50, 0x44);
  injectLong(later, 50);
  EXPECT_EQ(read(1024), later);
}

// The device pair is pulled out while the port uses it. What was queued before is still read;
// output and nResetInput answer the driver's code (the long message's array is released); no
// more input arrives; nClose answers 0 and lets both devices go; once the device is back a new
// port works.
TEST_F(Keyrail, DeviceRemovedWhileInUse) {
  openOne();
  injectShort(0x403C90, 5);
  const Bytes dump = sysex(100);
  injectLong(dump, 6);
  driver().remove(MMSYSERR_NODRIVER);
  EXPECT_EQ(driver().stats().buffersQueued, 0);  // both came back empty, and stay out

  EXPECT_EQ(waiting(), 2);
  EXPECT_EQ(read(16), bytes({0x90, 0x3C, 0x40}));
  EXPECT_EQ(read(1024), dump);
  EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, 0x90, 60, 100), MMSYSERR_NODRIVER);
  jbyteArray data = k->jvm.newByteArray(sysex(10));
  EXPECT_EQ(k->lib.writeLongMessage(k->env, nullptr, data, 10, 100), MMSYSERR_NODRIVER);
  EXPECT_TRUE(k->jvm.unreleased().empty());
  EXPECT_FALSE(driver().injectShort(0x05C0, 7));  // the device sends nothing any more
  EXPECT_EQ(reset(), MMSYSERR_NODRIVER);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(k->lib.getNumDevices(k->env, k->keyrailClass, kInputSelector), 0);

  EXPECT_EQ(k->close(), 0);
  LoopbackStats s = driver().stats();
  EXPECT_EQ(s.inputOpen + s.outputOpen, 0);
  EXPECT_EQ(waiting(), 0);

  driver().setDevices(1, 1, "Loopback");  // plugged in again
  ASSERT_EQ(k->open(), 0);
  injectShort(0x05C0, 8);
  EXPECT_EQ(read(16), bytes({0xC0, 0x05}));
  EXPECT_EQ(k->lib.writeShortMessage(k->env, nullptr, 0x90, 61, 1), 0);
}

// A long message under way when the device goes: the wait ends (the driver gives the header
// back unplayed) and the call answers at once, without waiting out its time-out.
TEST_F(Keyrail, DeviceRemovedDuringALongMessage) {
  openOne();
  driver().setLongOutput(kLongOutputNever);
  jbyteArray data = k->jvm.newByteArray(sysex(200));
  std::atomic<jint> result{-100};
  const ULONGLONG start = GetTickCount64();
  std::thread writer([&] { result = k->lib.writeLongMessage(k->env, nullptr, data, 200, 20000); });
  while (driver().held(TRUE, nullptr, 0) == 0 && GetTickCount64() - start < 5000) Sleep(1);
  driver().remove(MIDIERR_NODEVICE);
  writer.join();
  EXPECT_LT(GetTickCount64() - start, 10000u);
  // Done, then unprepared on a device that has gone: the unprepare's code is the answer.
  EXPECT_EQ(result.load(), MIDIERR_NODEVICE);
  EXPECT_TRUE(k->jvm.unreleased().empty());
  EXPECT_EQ(k->close(), 0);
  EXPECT_EQ(driver().stats().outputOpen, 0);
}

// ---- standard output, through the probe ----------------------------------------------------

std::string probe(const char* mode) {
  winbench::ChildOptions options;
  options.captureStdout = true;
  winbench::ChildProcess child("keyrail_probe.exe", {mode}, options);
  const auto code = child.waitExit(30000);
  std::string out = child.output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_TRUE(code && *code == 0) << mode << "\n" << out;
  return out;
}

constexpr const char* kStartInput =
    "Starting input ... midiInPrepareHeader...OK\n midiInAddBuffer...OK\n"
    " midiInPrepareHeader...OK\n midiInAddBuffer...OK\n...OK\n";

TEST(KeyrailConsole, OpenAndClose) {
  EXPECT_EQ(probe("open-close"), std::string("[open]\n"
                                             "Opening output ......OK\n"
                                             "Opening input ...CALLBACK says Opened!\n...OK\n") +
                                     kStartInput +
                                     "[open 0]\n[close]\nCALLBACK says Closed!\n[close 0]\n");
}

TEST(KeyrailConsole, InputOpenFailure) {
  EXPECT_EQ(probe("input-open-fails"),
            "Opening output ......OK\nOpening input ...[open 4]\n"
            "[calls midiOutGetNumDevs,midiInGetNumDevs,midiOutOpen,midiInOpen,midiOutReset,midiOutClose]\n");
}

TEST(KeyrailConsole, NoteReadIntoAnObject) {
  const std::string out = probe("note");
  EXPECT_NE(out.find("[opened]\n"
                     "CALLBACK says timestamp is 1500\n"
                     "Timestamp: new (rd, wr) = (0, 1)\n"
                     "[read]\n"
                     "Timestamp: last = 1500\n"
                     "Timestamp: new (rd, wr) = (1, 1)\n"
                     "Timestamp is 1500\n\n"
                     "[read 3, timeStamp 1.500]\n"
                     "[empty read]\n[read 0]\n[close]\n"),
            std::string::npos)
      << out;
}

TEST(KeyrailConsole, LongOutputTimeOut) {
  const std::string out = probe("timeout");
  EXPECT_NE(out.find("[opened]\nDebugging: wait timed out.\n[write 0]\n[close]\n"), std::string::npos) << out;
}

TEST(KeyrailConsole, BufferThatCannotBeHandedBack) {
  const std::string out = probe("requeue-fails");
  EXPECT_NE(out.find("[opened]\nTimestamp: new (rd, wr) = (0, 1)\n"
                     " midiInPrepareHeader...OK\n midiInAddBuffer...CALLBACK: error requeueing header = 1\n"
                     "[waiting 1]\n"),
            std::string::npos)
      << out;
}

// A Java runtime frees the library when its class loader goes, with the port still open: the
// driver's callbacks that follow find the code in place and queue their input, a later load gets
// the same module with its input, and once the port is closed the library unloads again.
TEST(KeyrailUnload, FreedWhileThePortIsOpenAndInputArrives) {
  const std::string out = probe("unload-open");
  EXPECT_NE(out.find("[unload 1, still mapped 1]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[input after the unload 21]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[loaded again, same module 1]\n"), std::string::npos) << out;
  // The note before the unload and the ten after it (active sensing is not queued).
  EXPECT_NE(out.find("[read 11 messages]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CALLBACK says Closed!\n[close 0]\n[unloaded after the close 1]\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[jvm"), std::string::npos) << out;
}

// The buffers an unplugged device hands back empty are not queued again (no requeue line); the
// close still gets the device's close notification.
TEST(KeyrailConsole, DeviceRemoved) {
  const std::string out = probe("removed");
  EXPECT_NE(out.find("[opened]\n[removed]\n[waiting 0]\n[short 6]\n[reset 6]\n"
                     "[close]\nCALLBACK says Closed!\n[close 0]\n"),
            std::string::npos)
      << out;
}

TEST(KeyrailConsole, DriverErrorsAndUnknownMessages) {
  const std::string out = probe("odd-messages");
  EXPECT_NE(out.find("[opened]\nError in callback: received a message that isn't coded for.\n[waiting 0]\n"),
            std::string::npos)
      << out;
}

}  // namespace
