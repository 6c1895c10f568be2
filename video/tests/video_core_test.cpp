// The video library's portable pieces: the log's formatting and growth, the pin-connection texts,
// and the record field helper.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "record_field.h"
#include "video_log.h"

// The log's file side, replaced here: each appended text is kept.
static std::vector<std::string> g_appended;
// Takes the place of the library's own file writer at link time. One LogMessage call is expected
// to arrive as one entry, which the size checks below rely on.
void AppendLogText(const char* text) { g_appended.emplace_back(text); }

namespace {

class VideoLog : public ::testing::Test {
 protected:
  // The list is global and outlives each test, so without this the counts of 1 would depend on
  // which tests ran before.
  void SetUp() override { g_appended.clear(); }
};

TEST_F(VideoLog, NullFormatWritesNothing) {
  EXPECT_EQ(LogMessage(nullptr), 0);
  EXPECT_TRUE(g_appended.empty());
}

TEST_F(VideoLog, TextsOfEveryLengthArriveWhole) {
  // The lengths sit on both sides of the 1024 and 2048 steps at which the log's buffer grows, so a
  // text cut short by one character at a step shows up.
  for (size_t length : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025},
                        size_t{2049}, size_t{5000}, size_t{100000}}) {
    g_appended.clear();
    const std::string text(length, 'x');
    ASSERT_EQ(LogMessage("%s", text.c_str()), 1) << length;
    ASSERT_EQ(g_appended.size(), 1u);
    EXPECT_EQ(g_appended[0], text) << length;
  }
}

TEST_F(VideoLog, FormatsLikePrintf) {
  EXPECT_EQ(LogMessage("%s %d %08x\n", "frame", -3, 0xBEEFu), 1);
  ASSERT_EQ(g_appended.size(), 1u);
  EXPECT_EQ(g_appended[0], "frame -3 0000beef\n");
}

// A length equal to a capacity stays there, and one more doubles it: 1024 gives 1024, 1025 gives
// 2048, 4097 passes 4096 and gives 8192.
TEST(VideoLogCapacity, DoublesFrom1024UntilTheTextFits) {
  const struct { size_t length, capacity; } cases[] = {
      {0, 1024}, {1024, 1024}, {1025, 2048}, {2048, 2048}, {4097, 8192}, {5000, 8192},
      {1u << 20, 1u << 20}, {(1u << 20) + 1, 1u << 21}};
  for (const auto& c : cases) EXPECT_EQ(LogCapacityFor(c.length), c.capacity) << c.length;
}

// Codes without a text of their own, 1 and 0x80004005 here, share one answer. The blank after
// "Operation aborted." belongs to the expected text.
TEST_F(VideoLog, ConnectResultTexts) {
  const struct { uint32_t code; const char* text; } cases[] = {
      {0x00000000u, "Success."},
      {0x00040242u, "Some of the streams in this movie are in an unsupported format."},
      {0x80004003u, "NULL pointer argument."},
      {0x80004004u, "Operation aborted. "},
      {0x80040217u, "No combination of intermediate filters could be found to make the connection."},
      {0x8004025Fu,
       "Cannot perform the requested function on an object that is not in the filter graph."},
      {0x00000001u, "unknown result"},
      {0x80004005u, "unknown result"},
  };
  for (const auto& c : cases) {
    g_appended.clear();
    LogConnectResult(static_cast<int32_t>(c.code));
    ASSERT_EQ(g_appended.size(), 1u);
    EXPECT_EQ(g_appended[0], std::string("connecting pins: ") + c.text + "\n") << std::hex << c.code;
  }
}

// A record's address goes through a 32-bit field and back. Zero and null stand for each other in
// both directions, so no real record may get the field value 0.
TEST(RecordField, NamesTheRecordAndNothingElse) {
  int a = 0, b = 0;
  const int32_t fa = rni::recordToField(&a);
  const int32_t fb = rni::recordToField(&b);
  EXPECT_NE(fa, 0);
  EXPECT_NE(fb, 0);
  EXPECT_NE(fa, fb);
  EXPECT_EQ(rni::recordToField(&a), fa);  // asking again gives the same value
  EXPECT_EQ(rni::recordFromField(fa), &a);
  EXPECT_EQ(rni::recordFromField(fb), &b);
  EXPECT_EQ(rni::recordToField(nullptr), 0);
  EXPECT_EQ(rni::recordFromField(0), nullptr);
#if UINTPTR_MAX > 0xFFFFFFFFu
  // A 64-bit field value that names no record gives no record.
  EXPECT_EQ(rni::recordFromField(0x7FFFFFF0), nullptr);
  EXPECT_EQ(rni::recordFromField(-5), nullptr);
#endif
}

}  // namespace
