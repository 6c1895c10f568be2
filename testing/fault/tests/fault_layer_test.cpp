// The fault layer against a small DLL (fault_target.dll): calls counted, the chosen one failed in
// the chosen way, the others passed through, interface methods of platform objects reached, and
// the tables put back. On i686 every hook runs with the platform's stdcall convention: a wrong
// signature would corrupt the stack of these calls.
#include <windows.h>
#include <objbase.h>
#include <strmif.h>
#include <control.h>
#include <vfwmsgs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fault/fault_layer.h"

namespace {

struct Target {
  Target() : module(LoadLibraryA("fault_target.dll")) {}
  template <typename F>
  F get(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  HMODULE module;
};

const Target& target() {
  static Target t;
  return t;
}

const CLSID kFilterGraph = {0xe436ebb3, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
const CLSID kSystemClock = {0xe436ebb1, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};

std::wstring scratch(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  return std::wstring(folder) + name;
}

class FaultLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void SetUp() override {
    ASSERT_NE(target().module, nullptr);
    ASSERT_GT(fault::attach(target().module), 0);
    fault::resetCounts();
  }
  void TearDown() override {
    fault::disarm();
    fault::detachAll();
  }
  HANDLE open(const wchar_t* name) {
    return target().get<HANDLE(__cdecl*)(const wchar_t*)>("target_open")(scratch(name).c_str());
  }
};

TEST_F(FaultLayer, CountsFailsTheChosenCallAndPassesTheOthers) {
  fault::failCall("kernel32.dll!CreateFileW", 2);
  HANDLE first = open(L"fault_a.bin");
  SetLastError(0);
  HANDLE second = open(L"fault_b.bin");
  const DWORD error = GetLastError();
  HANDLE third = open(L"fault_c.bin");
  EXPECT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_NE(third, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileAttributesW(scratch(L"fault_b.bin").c_str()), INVALID_FILE_ATTRIBUTES) << "the platform was not called";
  CloseHandle(first);
  CloseHandle(third);
  EXPECT_EQ(fault::count("kernel32.dll!CreateFileW"), 3u);
  ASSERT_EQ(fault::fired().size(), 1u);
  EXPECT_EQ(fault::fired()[0].name, "kernel32.dll!CreateFileW");
  EXPECT_EQ(fault::fired()[0].call, 2u);
}

TEST_F(FaultLayer, EveryCallAndFromTheNthWithTheFailureGiven) {
  fault::failEvery("kernel32.dll!CreateFileW", {std::nullopt, ERROR_SHARING_VIOLATION});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(open(L"fault_d.bin"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  fault::failFrom("kernel32.dll!CreateFileW", 2);
  HANDLE first = open(L"fault_d.bin");
  EXPECT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  EXPECT_EQ(open(L"fault_d.bin"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(L"fault_d.bin"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(fault::count("kernel32.dll!CreateFileW"), 6u);
}

TEST_F(FaultLayer, AFailedWriteMovesNoByte) {
  HANDLE file = open(L"fault_w.bin");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const auto write = target().get<long(__cdecl*)(HANDLE, const void*, DWORD, DWORD*)>("target_write");
  DWORD written = 77;
  fault::failCall("kernel32.dll!WriteFile", 1);
  EXPECT_EQ(write(file, "abcd", 4, &written), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(write(file, "abcd", 4, &written), 4);
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  EXPECT_EQ(size.QuadPart, 4);
  CloseHandle(file);
}

TEST_F(FaultLayer, AllocationFailsAndTheModulesHeapIsAccounted) {
  const auto alloc = target().get<void*(__cdecl*)(size_t, int*)>("target_malloc");
  const auto release = target().get<void(__cdecl*)(void*)>("target_free");
  const auto make = target().get<int*(__cdecl*)(size_t)>("target_new");
  const auto unmake = target().get<void(__cdecl*)(int*)>("target_delete");
  // The C++ runtime's unwinder keeps what it allocates at its first throw: thrown once before.
  fault::failCall("msvcrt.dll!malloc", 1);
  EXPECT_EQ(make(4), nullptr);
  const fault::HeapHeld before = fault::heapHeld();
  int error = 0;
  void* block = alloc(1000, &error);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(fault::heapHeld().bytes, before.bytes + 1000);
  EXPECT_EQ(fault::heapHeld().blocks, before.blocks + 1);
  release(block);
  EXPECT_EQ(fault::heapHeld().bytes, before.bytes);

  fault::failCall("msvcrt.dll!malloc", 1);
  EXPECT_EQ(alloc(16, &error), nullptr);
  EXPECT_EQ(error, ENOMEM);
  // operator new of the module's own C++ runtime goes through its malloc: it throws.
  fault::failCall("msvcrt.dll!malloc", 1);
  EXPECT_EQ(make(4), nullptr);
  int* ints = make(4);
  ASSERT_NE(ints, nullptr);
  unmake(ints);
  EXPECT_EQ(fault::heapHeld().bytes, before.bytes);
  EXPECT_GE(fault::count("msvcrt.dll!free"), 2u);
}

TEST_F(FaultLayer, OneClassOfCoCreateInstanceAndTheMethodsOfItsObjects) {
  const auto create = target().get<HRESULT(__cdecl*)(REFCLSID, REFIID, void**)>("target_create");
  const auto run = target().get<HRESULT(__cdecl*)(IMediaControl*)>("target_run");
  const auto stop = target().get<HRESULT(__cdecl*)(IMediaControl*)>("target_stop");
  fault::failCall("ole32.dll!CoCreateInstance(FilterGraph)", 1);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(create(kFilterGraph, IID_IMediaControl, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(create(kSystemClock, IID_IReferenceClock, reinterpret_cast<void**>(&clock)), S_OK);
  clock->Release();
  IMediaControl* control = nullptr;
  ASSERT_EQ(create(kFilterGraph, IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
  EXPECT_EQ(fault::count("ole32.dll!CoCreateInstance"), 3u);
  EXPECT_EQ(fault::count("ole32.dll!CoCreateInstance(FilterGraph)"), 2u);
  EXPECT_EQ(fault::count("ole32.dll!CoCreateInstance(SystemClock)"), 1u);

  // An empty graph runs; with the rule, the module's call fails and the test's own does not.
  EXPECT_TRUE(SUCCEEDED(run(control)));
  EXPECT_TRUE(SUCCEEDED(stop(control)));
  fault::failEvery("IMediaControl::Run", {static_cast<intptr_t>(HRESULT_FROM_WIN32(ERROR_BUSY)), std::nullopt});
  EXPECT_EQ(run(control), HRESULT_FROM_WIN32(ERROR_BUSY));
  EXPECT_TRUE(SUCCEEDED(control->Run())) << "a call from outside the attached modules goes through";
  control->Stop();
  EXPECT_EQ(fault::count("IMediaControl::Run"), 2u);
  EXPECT_EQ(fault::count("IMediaControl::Stop"), 1u);
  fault::detachAll();
  EXPECT_TRUE(SUCCEEDED(run(control))) << "the interface table is put back";
  stop(control);
  control->Release();
}

TEST_F(FaultLayer, GdiCallsWithManyArgumentsAndDetach) {
  HDC screen = GetDC(nullptr);
  HDC from = CreateCompatibleDC(screen), to = CreateCompatibleDC(screen);
  HBITMAP a = CreateCompatibleBitmap(screen, 8, 8), b = CreateCompatibleBitmap(screen, 8, 8);
  HGDIOBJ oldA = SelectObject(from, a), oldB = SelectObject(to, b);
  const auto blit = target().get<BOOL(__cdecl*)(HDC, HDC, int, int)>("target_blit");
  EXPECT_TRUE(blit(to, from, 8, 8));
  fault::failCall("gdi32.dll!BitBlt", 1);
  EXPECT_FALSE(blit(to, from, 8, 8));
  EXPECT_TRUE(blit(to, from, 8, 8));
  EXPECT_EQ(fault::count("gdi32.dll!BitBlt"), 3u);
  fault::detachAll();
  fault::failEvery("gdi32.dll!BitBlt");
  EXPECT_TRUE(blit(to, from, 8, 8)) << "the import table is put back";
  EXPECT_EQ(fault::count("gdi32.dll!BitBlt"), 3u);
  SelectObject(from, oldA);
  SelectObject(to, oldB);
  DeleteObject(a);
  DeleteObject(b);
  DeleteDC(from);
  DeleteDC(to);
  ReleaseDC(nullptr, screen);
}

TEST(FaultLayerTable, NamesAndFailureForms) {
  EXPECT_TRUE(fault::isHookable("kernel32.dll!CreateFileA"));
  EXPECT_TRUE(fault::isHookable("winmm.dll!midiOutShortMsg"));
  EXPECT_TRUE(fault::isHookable("ole32.dll!CoCreateInstance(SampleGrabber)"));
  EXPECT_TRUE(fault::isHookable("ISampleGrabber::SetMediaType"));
  EXPECT_TRUE(fault::isHookable("IPropertyBag::Read"));
  EXPECT_TRUE(fault::isHookable("kernel32.dll!ResetEvent"));
  EXPECT_FALSE(fault::isHookable("kernel32.dll!NoSuchFunction"));
  EXPECT_EQ(fault::defaultFailure("winmm.dll!midiInStart").result, MMSYSERR_NODRIVER);
  EXPECT_EQ(fault::defaultFailure("kernel32.dll!CreateFileA").result,
            reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(fault::defaultFailure("IGraphBuilder::Connect").result, VFW_E_CANNOT_CONNECT);
  EXPECT_EQ(fault::className(kFilterGraph), "FilterGraph");
  // Functions the headers spell by a macro are named as the import is, on each target.
#ifdef _WIN64
  EXPECT_TRUE(fault::isHookable("user32.dll!SetWindowLongPtrA"));
  EXPECT_TRUE(fault::isHookable("user32.dll!GetWindowLongPtrW"));
#else
  EXPECT_TRUE(fault::isHookable("user32.dll!SetWindowLongA"));
  EXPECT_TRUE(fault::isHookable("user32.dll!GetWindowLongW"));
#endif
  for (const std::string& name : fault::hookable()) EXPECT_EQ(name.find("FAULT_"), std::string::npos) << name;
  EXPECT_EQ(fault::defaultFailure("kernel32.dll!WaitForSingleObject").result, static_cast<intptr_t>(WAIT_FAILED));
}

}  // namespace
