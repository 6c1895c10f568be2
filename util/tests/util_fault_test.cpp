// gvortelleUtil's natives with a platform call failed through the fault layer (testing/fault):
// what a user's machine out of memory makes of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_jvm.h"
#include "fault/fault_layer.h"
#include "test_files.h"
#include "util_library.h"

namespace {

using orvane::testing::FakeJvm;

// The file writer's native on a file of a scratch folder, the library attached to the layer.
struct Writer {
  utiltest::UtilLibrary lib;
  int attached = fault::attach(lib.module);
  utiltest::TempFolder folder{"orvane-util-fault"};
  std::string file = folder / "data.bin";
  FakeJvm jvm;
  jint write(const std::string& text) {
    std::vector<jbyte> bytes(text.begin(), text.end());
    return lib.writeBufferToFile(jvm.env(), nullptr, jvm.newString(file), jvm.newByteArray(bytes),
                                 static_cast<jint>(text.size()));
  }
};

// The grabs copy the file name first: with no memory for it (or for anything after) they answer
// a code of their table, and the allocation failure does not leave the native as an exception
// (which ended the process). Window 0 is refused with its box, answered here at once.
TEST(UtilFaults, GrabsWithoutMemoryAnswerACodeOfTheirTable) {
  utiltest::UtilLibrary lib;
  ASSERT_GT(fault::attach(lib.module), 0);
  utiltest::TempFolder folder{"orvane-util-fault"};
  const std::string file = folder / "a file name longer than any short string keeps inside.bmp";
  FakeJvm jvm;
  fault::failEvery("user32.dll!MessageBoxA", {IDOK, std::nullopt});
  // Window 0 (refused after the name's copy) and the whole screen (captured and saved).
  const auto grab = [&](bool screen) {
    return screen ? lib.grabScreenToDIB(jvm.env(), nullptr, jvm.newString(file))
                  : lib.grabWindowToDIB(jvm.env(), nullptr, 0, jvm.newString(file));
  };
  for (bool screen : {false, true}) {
    SCOPED_TRACE(screen ? "screen" : "window 0");
    fault::resetCounts();
    EXPECT_EQ(grab(screen), 0);
    const unsigned allocations = fault::count("msvcrt.dll!malloc");
    ASSERT_GT(allocations, 0u);
    for (unsigned n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(n);
      fault::failCall("msvcrt.dll!malloc", n);
      const jint result = grab(screen);
      EXPECT_TRUE(result == 0 || result == 3 || result == 4) << result;
    }
  }
  fault::disarm();
  EXPECT_EQ(jvm.check(), "");
  fault::detachAll();
}

// A grab whose picture gets no memory: the capture fails with its box and 0. Each allocation of
// a screen grab is refused in turn: the first is the file name's copy, and without it the file
// is not written (4, no box); every one after it up to the picture's is part of the capture
// (the box); the name beside the file while it is written comes after (4). Also run on a
// display of 8 bits, where the capture converts through the system palette. A grab keeps the block of its last picture for the next one, so
// before each case a grab whose screen cannot be read takes that block and drops it.
TEST(UtilFaults, GrabWhosePictureGetsNoMemoryShowsItsBox) {
  utiltest::UtilLibrary lib;
  ASSERT_GT(fault::attach(lib.module), 0);
  utiltest::TempFolder folder{"orvane-util-fault"};
  const std::string file = folder / "screen.bmp";
  FakeJvm jvm;
  const auto grab = [&] { return lib.grabScreenToDIB(jvm.env(), nullptr, jvm.newString(file)); };
  const auto dropKeptBlock = [&] {
    fault::failEvery("user32.dll!MessageBoxA", {IDOK, std::nullopt});
    fault::failEvery("gdi32.dll!BitBlt");
    EXPECT_EQ(grab(), 0);
    fault::disarm();
    fault::failEvery("user32.dll!MessageBoxA", {IDOK, std::nullopt});
    fault::resetCounts();
  };
  dropKeptBlock();
  ASSERT_EQ(grab(), 0);
  ASSERT_TRUE(utiltest::fileExists(file));
  const unsigned allocations = fault::count("msvcrt.dll!malloc");
  ASSERT_GT(allocations, 0u);
  EXPECT_EQ(fault::count("user32.dll!MessageBoxA"), 0u);
  unsigned boxesShown = 0, firstBox = 0;
  for (unsigned n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    DeleteFileA(file.c_str());
    dropKeptBlock();
    fault::failCall("msvcrt.dll!malloc", n);
    const jint result = grab();
    const unsigned boxes = fault::count("user32.dll!MessageBoxA");
    if (boxes > 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(boxes, 1u);
      EXPECT_FALSE(utiltest::fileExists(file));
      if (boxesShown++ == 0) firstBox = n;
    } else {
      EXPECT_EQ(result, 4);
      EXPECT_FALSE(utiltest::fileExists(file));
    }
  }
  fault::disarm();
  EXPECT_GE(boxesShown, 1u);  // the picture's own block was among them
  EXPECT_EQ(firstBox, 2u);    // nothing between the name's copy and the capture fails otherwise
  EXPECT_EQ(jvm.check(), "");
  fault::detachAll();
}

// Each allocation of a write failed in turn: a failure code or the data stored, never an
// exception out of the native (which ended the process) and never the array's elements kept.
TEST(UtilFaults, FileWriteWithoutMemoryAnswersAFailureCode) {
  Writer w;
  ASSERT_GT(w.attached, 0);
  FakeJvm& jvm = w.jvm;
  const std::string& file = w.file;
  const auto write = [&](const std::string& text) { return w.write(text); };
  ASSERT_EQ(write("first"), 1);
  fault::resetCounts();
  ASSERT_EQ(write("second"), 1);
  const unsigned allocations = fault::count("msvcrt.dll!malloc");
  ASSERT_GT(allocations, 1u);
  for (unsigned n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    fault::failCall("msvcrt.dll!malloc", n);
    const jint result = write("third");
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
    EXPECT_TRUE(result == 1 || result == -1 || result == -2 || result == -3) << result;
    if (result == 1) {
      EXPECT_EQ(utiltest::readFile(file), "third");
    }
    EXPECT_EQ(jvm.check(), "");
    ASSERT_EQ(write("second"), 1);
  }
  fault::detachAll();
}

// The disk fills while the data is written: the block's write reports no item, or the close's
// last flush finds no room. Either answers -3, with the earlier contents kept in the backup;
// with room again the next write stores its data.
TEST(UtilFaults, DiskThatFillsWhileTheWriterWrites) {
  Writer w;
  ASSERT_GT(w.attached, 0);
  FakeJvm& jvm = w.jvm;
  const std::string& file = w.file;
  const auto write = [&](const std::string& text) { return w.write(text); };
  const std::string earlier(3000, 'e'), data(70000, 'd');
  for (const char* call : {"msvcrt.dll!fwrite", "msvcrt.dll!fclose"}) {
    SCOPED_TRACE(call);
    ASSERT_EQ(write(earlier), 1);
    fault::failEvery(call);
    EXPECT_EQ(write(data), -3);
    EXPECT_FALSE(fault::fired().empty());
    fault::disarm();
    EXPECT_EQ(utiltest::readFile(file + ".bak"), earlier);
    EXPECT_EQ(write(data), 1);
    EXPECT_EQ(utiltest::readFile(file), data);
  }
  EXPECT_EQ(jvm.check(), "");
  fault::detachAll();
}

}  // namespace
