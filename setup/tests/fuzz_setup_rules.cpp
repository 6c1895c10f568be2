// libFuzzer target: the setup tool's folder and target-path rules. The registry value arrives as
// any bytes, with or without a terminating zero, in a buffer of exactly its size; a folder and a
// file name of any length follow. Oracles: the plug-in folder is the value's text (to its first
// zero byte, a leading double quote dropped) up to its last backslash followed by "plugins", and
// nothing without a backslash; a target path is folder, backslash, name, and exists only when it
// fits the fixed buffer with its terminating zero.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "setup_rules.h"

using namespace orvane::setup;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string value = in.ConsumeRandomLengthString(2 * kRegistryValueBytes);
  std::unique_ptr<char[]> exact(new char[value.size() + 1]);
  std::memcpy(exact.get(), value.data(), value.size());

  const auto folder = pluginFolderFromValue(exact.get(), value.size());
  std::string text = value.substr(0, value.find('\0'));
  if (!text.empty() && text[0] == '"') text.erase(0, 1);
  const size_t slash = text.rfind('\\');
  check(folder.has_value() == (slash != std::string::npos));
  if (folder) check(*folder == text.substr(0, slash + 1) + "plugins");
  check(!pluginFolderFromValue(nullptr, value.size()));

  const std::string windir = in.ConsumeRandomLengthString(2 * kTargetPathBytes);
  const std::string windows = windowsFolder(windir.c_str());
  const std::string windirText = windir.substr(0, windir.find('\0'));
  check(windows == (windirText.empty() ? std::string("C:\\WINDOWS") : windirText));
  check(windowsFolder(nullptr) == "C:\\WINDOWS");

  // Every target of the copy list, and one name of any length, in both folders.
  const std::string name = in.ConsumeRandomLengthString(2 * kTargetPathBytes);
  const std::string nameText = name.substr(0, name.find('\0'));
  for (const std::string& base : {windows, folder.value_or(std::string())}) {
    for (size_t i = 0; i <= kCopyCount; ++i) {
      const char* file = i < kCopyCount ? kCopyList[i].source : nameText.c_str();
      const auto target = targetPath(base, file);
      const std::string whole = base + "\\" + file;
      check(target.has_value() == (whole.size() + 1 <= kTargetPathBytes));
      if (target) check(*target == whole && target->size() < kTargetPathBytes);
    }
  }
  return 0;
}
