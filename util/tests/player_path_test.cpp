// The player's path from its registry value, and the command line that starts it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "player_path.h"

using gvortelle::util::playerCommandLine;
using gvortelle::util::playerPathFromValue;

namespace {

// The size passed counts the terminating zero, so an empty value reaches the parser as one zero
// byte, not as an empty buffer.
std::string path(const std::string& value) { return playerPathFromValue(value.c_str(), value.size() + 1); }

TEST(PlayerPath, CutAtTheFirstComma) {
  EXPECT_EQ(path("C:\\W\\winamp.exe,1"), "C:\\W\\winamp.exe");
  EXPECT_EQ(path("C:\\Program Files\\Winamp\\winamp.exe,1,2"), "C:\\Program Files\\Winamp\\winamp.exe");
  // A comma at index 0 leaves nothing before it, so the result equals that of a value without a
  // comma.
  EXPECT_EQ(path(",1"), "");
  EXPECT_EQ(path("C:\\W\\winamp.exe"), "") << "no comma: not the expected form";
  EXPECT_EQ(path(""), "");
  EXPECT_EQ(playerPathFromValue(nullptr, 0), "");
}

// The quoted form, which the setup tool installs the plug-ins from: the same player.
TEST(PlayerPath, QuotedValueLosesItsQuotes) {
  const struct {
    const char* value;
    const char* path;
  } cases[] = {
      {"\"C:\\Program Files\\Winamp\\winamp.exe\",1", "C:\\Program Files\\Winamp\\winamp.exe"},
      {"\"C:\\a,b\\winamp.exe\",1", "C:\\a,b\\winamp.exe"},  // a comma inside the quotes is the path's
      {"\"C:\\W\\winamp.exe,1", "C:\\W\\winamp.exe"},           // no closing quote
      {"\"C:\\W\\winamp.exe\"", ""},                              // no icon part
      {"\"C:\\a,b\\winamp.exe\"", ""},
      {"\"\",1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path(c.value), c.path) << c.value;
  EXPECT_EQ(playerCommandLine(path("\"C:\\W\\winamp.exe\",1")), "\"C:\\W\\winamp.exe\"");
}

TEST(PlayerPath, ValueWithoutATerminatingZeroIsReadToItsSize) {
  // No zero follows these ten bytes, so only the size bounds the read; the comma at index 8 ends
  // the path.
  const char value[] = {'C', ':', '\\', 'a', '.', 'e', 'x', 'e', ',', '1'};
  EXPECT_EQ(playerPathFromValue(value, sizeof value), "C:\\a.exe");
  EXPECT_EQ(playerPathFromValue(value, 5), "") << "the comma lies past the value's size";
  // sizeof is 12 here, so the comma at index 9 lies within the size and only the zero at index 8
  // hides it.
  const char zeroFirst[] = "C:\\a.exe\0,1";
  EXPECT_EQ(playerPathFromValue(zeroFirst, sizeof zeroFirst), "") << "the text ends at its zero";
}

TEST(PlayerPath, CommandLineQuotesThePath) {
  EXPECT_EQ(playerCommandLine("C:\\W\\winamp.exe"), "\"C:\\W\\winamp.exe\"");
  EXPECT_EQ(playerCommandLine("C:\\Program Files\\Winamp\\winamp.exe"),
            "\"C:\\Program Files\\Winamp\\winamp.exe\"");
  const std::string longPath = "C:\\" + std::string(252, 'x') + ".exe";  // the 255 bytes the value can hold
  EXPECT_EQ(playerCommandLine(longPath), "\"" + longPath + "\"") << "never cut short";
  // No path gives an empty line, not a pair of quotes.
  EXPECT_EQ(playerCommandLine(""), "");
  EXPECT_EQ(playerCommandLine("C:\\a.exe\" /evil"), "") << "a quote would end the quoting";
}

}  // namespace
