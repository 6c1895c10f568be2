// gen_vortelle_proxy.dll alone, in a test host that calls it as the player does, on player
// windows of the test's own (ANSI and Unicode) whose procedure answers with known values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault/fault_layer.h"
#include "listener_messages.h"
#include "player_plugin_api_win32.h"
#include "test_listener.h"
#include "win/child_process.h"
#include "win/standin_client.h"

namespace {

namespace api = orvane::playerapi;
using orvane::plugins::kAnnounceAnswer;
using pluginstest::TestListener;

std::vector<UINT> g_seen;  // messages the player's own procedure received (WM_USER and up)

// The player's own procedure: WM_USER gives 1000 + lParam, WM_COMMAND 7, WM_COPYDATA the sum of
// its bytes, anything else the default.
LRESULT playerAnswer(UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_USER) return 1000 + lp;
  if (msg == WM_COMMAND) return 7;
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    LRESULT sum = 0;
    for (DWORD i = 0; i < cds->cbData; ++i) sum += static_cast<const unsigned char*>(cds->lpData)[i];
    return sum;
  }
  return -1;
}
LRESULT CALLBACK playerProcA(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg >= WM_USER || msg == WM_COMMAND || msg == WM_COPYDATA) {
    g_seen.push_back(msg);
    return playerAnswer(msg, wp, lp);
  }
  return DefWindowProcA(w, msg, wp, lp);
}
LRESULT CALLBACK playerProcW(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg >= WM_USER || msg == WM_COMMAND || msg == WM_COPYDATA) {
    g_seen.push_back(msg);
    return playerAnswer(msg, wp, lp);
  }
  return DefWindowProcW(w, msg, wp, lp);
}

HWND makePlayer(bool unicode) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSA a{};
    a.lpfnWndProc = playerProcA;
    a.hInstance = GetModuleHandleA(nullptr);
    a.lpszClassName = "ProxyTestPlayerA";
    RegisterClassA(&a);
    WNDCLASSW w{};
    w.lpfnWndProc = playerProcW;
    w.hInstance = GetModuleHandleA(nullptr);
    w.lpszClassName = L"ProxyTestPlayerW";
    RegisterClassW(&w);
    registered = true;
  }
  return unicode ? CreateWindowExW(0, L"ProxyTestPlayerW", L"player", 0, 0, 0, 10, 10, nullptr,
                                   nullptr, GetModuleHandleA(nullptr), nullptr)
                 : CreateWindowExA(0, "ProxyTestPlayerA", "player", 0, 0, 0, 10, 10, nullptr,
                                   nullptr, GetModuleHandleA(nullptr), nullptr);
}

LONG_PTR procOf(HWND w) {
  return IsWindowUnicode(w) ? GetWindowLongPtrW(w, GWLP_WNDPROC) : GetWindowLongPtrA(w, GWLP_WNDPROC);
}

struct Plugin {
  Plugin() {
    dll = LoadLibraryA(winbench::besideExe("gen_vortelle_proxy.dll").c_str());
    auto get = dll ? reinterpret_cast<api::GeneralGetPluginFn>(reinterpret_cast<void*>(
                         GetProcAddress(dll, api::kGeneralGetPluginName)))
                   : nullptr;
    plugin = get ? get() : nullptr;
  }
  ~Plugin() {
    if (dll) FreeLibrary(dll);
  }
  int init(HWND player) {
    plugin->hwndParent = player;
    plugin->hDllInstance = dll;
    return plugin->init();
  }
  HMODULE dll = nullptr;
  api::GeneralPlugin* plugin = nullptr;
};

class ProxyPlugin : public ::testing::TestWithParam<bool> {};

TEST_P(ProxyPlugin, AnswersTheAnnouncementAndPassesEverythingElseThrough) {
  const bool unicode = GetParam();
  const HWND player = makePlayer(unicode);
  ASSERT_NE(player, nullptr);
  const LONG_PTR original = procOf(player);
  {
    Plugin p;
    ASSERT_NE(p.plugin, nullptr);
    EXPECT_EQ(p.plugin->version, api::kGeneralPluginVersion);
    ASSERT_EQ(p.init(player), 0);
    EXPECT_NE(procOf(player), original);
    g_seen.clear();

    EXPECT_EQ(SendMessageA(player, WM_USER, 1, 300), kAnnounceAnswer);
    EXPECT_TRUE(g_seen.empty()) << "the announcement is answered by the plug-in alone";
    struct Case { UINT msg; WPARAM wp; LPARAM lp; };
    for (const Case c : {Case{WM_USER, 1, 301}, Case{WM_USER, 2, 300}, Case{WM_USER, 1, 299},
                         Case{WM_USER + 1, 1, 300}, Case{WM_COMMAND, 40045, 0}}) {
      g_seen.clear();
      EXPECT_EQ(SendMessageA(player, c.msg, c.wp, c.lp), playerAnswer(c.msg, c.wp, c.lp))
          << c.msg << " " << c.wp << " " << c.lp;
      EXPECT_EQ(g_seen, std::vector<UINT>{c.msg});
    }
    char bytes[] = "spectrum";
    COPYDATASTRUCT cds{1, 8, bytes};
    LRESULT sum = 0;
    for (int i = 0; i < 8; ++i) sum += static_cast<unsigned char>(bytes[i]);
    EXPECT_EQ(SendMessageA(player, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), sum);
    // A Unicode window's text keeps characters outside the ANSI code page through the plug-in's
    // procedure (an ANSI procedure in front of a Unicode one would turn them into '?').
    if (unicode) {
      EXPECT_TRUE(SetWindowTextW(player, L"Pl\u00e4yer \u0416\u4e2d"));
      wchar_t title[32] = {};
      GetWindowTextW(player, title, 32);
      EXPECT_EQ(std::wstring(title), L"Pl\u00e4yer \u0416\u4e2d");
    }

    TestListener listener;
    p.plugin->quit();
    EXPECT_EQ(listener.clears(), 1) << "the clear message at the player's quit";
    EXPECT_EQ(procOf(player), original) << "quit puts the player's procedure back";
  }
  // Unloaded: the player answers the announcement itself again.
  EXPECT_EQ(SendMessageA(player, WM_USER, 1, 300), 1300);
  DestroyWindow(player);
}

INSTANTIATE_TEST_SUITE_P(Windows, ProxyPlugin, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unicode" : "Ansi"; });

// A player that unloads the plug-in without calling quit leaves its procedure in the window's
// chain: the plug-in holds itself loaded from init to quit, so the window keeps working; loaded
// again, the same module's quit takes the procedure out and the DLL unloads. A copy under a name
// of its own, so that a DLL another test left pinned plays no part.
TEST(ProxyPluginUnload, UnloadedWithoutQuitLeavesTheWindowWorking) {
  const char kName[] = "gen_vortelle_proxy_unload.dll";
  const std::string copy = winbench::besideExe(kName);
  ASSERT_TRUE(CopyFileA(winbench::besideExe("gen_vortelle_proxy.dll").c_str(), copy.c_str(), FALSE));
  const auto pluginOf = [](HMODULE dll) {
    auto get = reinterpret_cast<api::GeneralGetPluginFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, api::kGeneralGetPluginName)));
    return get ? get() : nullptr;
  };
  const HWND player = makePlayer(false);
  const LONG_PTR original = procOf(player);
  const HMODULE dll = LoadLibraryA(copy.c_str());
  ASSERT_NE(dll, nullptr);
  api::GeneralPlugin* plugin = pluginOf(dll);
  ASSERT_NE(plugin, nullptr);
  plugin->hwndParent = player;
  plugin->hDllInstance = dll;
  ASSERT_EQ(plugin->init(), 0);

  EXPECT_TRUE(FreeLibrary(dll));
  EXPECT_NE(GetModuleHandleA(kName), nullptr) << "unloaded with its procedure in the chain";
  EXPECT_EQ(SendMessageA(player, WM_USER, 1, 300), kAnnounceAnswer);
  EXPECT_EQ(SendMessageA(player, WM_USER, 1, 301), 1301);

  const HMODULE again = LoadLibraryA(copy.c_str());
  EXPECT_EQ(again, dll);
  plugin = pluginOf(again);
  ASSERT_NE(plugin, nullptr);
  plugin->quit();
  EXPECT_EQ(procOf(player), original);
  FreeLibrary(again);
  EXPECT_EQ(GetModuleHandleA(kName), nullptr) << "still loaded after quit";
  EXPECT_EQ(SendMessageA(player, WM_USER, 1, 300), 1300);
  DestroyWindow(player);
  DeleteFileA(copy.c_str());
}

TEST(ProxyPluginChain, BadHostsAreRefused) {
  Plugin p;
  ASSERT_NE(p.plugin, nullptr);
  EXPECT_NE(p.init(nullptr), 0) << "no parent window";
  const HWND gone = makePlayer(false);
  DestroyWindow(gone);
  EXPECT_NE(p.init(gone), 0) << "a window that no longer exists";
  EXPECT_NE(p.init(GetDesktopWindow()), 0) << "another process's window";
  p.plugin->quit();  // quit without init: nothing to take out
  const HWND player = makePlayer(false);
  const LONG_PTR original = procOf(player);
  ASSERT_EQ(p.init(player), 0);
  EXPECT_NE(p.init(player), 0) << "a second init";
  p.plugin->quit();
  EXPECT_EQ(procOf(player), original);
  DestroyWindow(player);
}

// Something put in front of the plug-in's procedure after it must stay in the chain at quit. The
// plug-in then stays loaded and refuses init while that window exists.
WNDPROC g_below = nullptr;
int g_laterCalls = 0;
LRESULT CALLBACK laterProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  ++g_laterCalls;
  return CallWindowProcA(g_below, w, msg, wp, lp);
}
// Another window of the player's process, whose procedure answers WM_USER with 2000 + lParam.
LRESULT CALLBACK otherProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  return msg == WM_USER ? 2000 + lp : DefWindowProcA(w, msg, wp, lp);
}

TEST(ProxyPluginChain, QuitUnderALaterSubclassKeepsTheChainAndTheCodeLoaded) {
  const HWND player = makePlayer(false);
  {
    Plugin p;
    ASSERT_EQ(p.init(player), 0);
    g_below = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(player, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(laterProc)));
    p.plugin->quit();
    EXPECT_EQ(procOf(player), reinterpret_cast<LONG_PTR>(laterProc));
  }
  // The DLL stays loaded (its procedure is still in the chain) and passes everything on.
  EXPECT_NE(GetModuleHandleA("gen_vortelle_proxy.dll"), nullptr);
  g_laterCalls = 0;
  EXPECT_EQ(SendMessageA(player, WM_USER, 1, 301), 1301);
  EXPECT_EQ(g_laterCalls, 1);

  // Loaded again (the same module) and handed another window: refused, so this window's
  // messages still reach its own procedure, not the other's.
  WNDCLASSA c{};
  c.lpfnWndProc = otherProc;
  c.hInstance = GetModuleHandleA(nullptr);
  c.lpszClassName = "ProxyTestOther";
  RegisterClassA(&c);
  const HWND other = CreateWindowExA(0, "ProxyTestOther", "other", 0, 0, 0, 10, 10, nullptr,
                                     nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  const LONG_PTR otherOriginal = procOf(other);
  {
    Plugin again;
    EXPECT_NE(again.init(other), 0) << "init after staying in a chain";
    EXPECT_EQ(procOf(other), otherOriginal);
    EXPECT_EQ(SendMessageA(player, WM_USER, 1, 301), 1301);
    EXPECT_EQ(SendMessageA(player, WM_USER, 1, 300), kAnnounceAnswer);
    again.plugin->quit();
  }
  EXPECT_EQ(SendMessageA(player, WM_USER, 1, 301), 1301);
  EXPECT_EQ(SendMessageA(other, WM_USER, 1, 301), 2301);

  // With the window gone, so is the chain: the plug-in may take another window again.
  DestroyWindow(player);
  {
    Plugin again;
    ASSERT_EQ(again.init(other), 0);
    EXPECT_EQ(SendMessageA(other, WM_USER, 1, 300), kAnnounceAnswer);
    EXPECT_EQ(SendMessageA(other, WM_USER, 1, 301), 2301);
    again.plugin->quit();
    EXPECT_EQ(procOf(other), otherOriginal);
  }
  DestroyWindow(other);
}

// The player stand-in reloads its general-purpose plug-ins in one process while another plug-in's
// procedure is in front of ours: the reloaded plug-in refuses init (ours is still in the chain,
// forwarding to the player's), so the player's window keeps working. Accepted, ours would take
// the later procedure as the one to forward to, and the two would call each other until the
// stack overflows.
TEST(ProxyPluginReload, ReloadUnderALaterSubclassKeepsThePlayerAlive) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string folder = std::string(temp) + "orvane_proxy_reload";
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string dll = folder + "\\gen_vortelle_proxy.dll";
  ASSERT_TRUE(CopyFileA(winbench::besideExe("gen_vortelle_proxy.dll").c_str(), dll.c_str(), FALSE));
  {
    winbench::StandinProcess player("", 10000, 0, {"--plugins", folder});
    ASSERT_NE(player.waitForLogLine("gen-init gen_vortelle_proxy.dll 0", 10000), "");
    ASSERT_EQ(player.command("answer 301 77"), 1);
    ASSERT_EQ(player.command("gen-subclass"), 1);
    const auto answer = [&](LPARAM lp) -> LRESULT {
      DWORD_PTR result = 0;
      if (!SendMessageTimeoutA(player.window(), WM_USER, 1, lp, SMTO_NORMAL, 5000, &result))
        return -1;
      return static_cast<LRESULT>(result);
    };
    for (int round = 1; round <= 2; ++round) {
      ASSERT_EQ(player.command("gen-reload"), 1) << round;
      ASSERT_NE(player.waitForLogLine("gen-reloaded", 10000), "") << round;
      std::vector<std::string> inits;
      for (const std::string& line : player.logLines())
        if (line.rfind("gen-init ", 0) == 0) inits.push_back(line);
      EXPECT_EQ(inits.back(), "gen-init gen_vortelle_proxy.dll 1") << round;
      EXPECT_EQ(answer(301), 77) << round << ": the player's own answer";
      EXPECT_EQ(answer(300), kAnnounceAnswer) << round << ": ours, still in the chain";
      EXPECT_EQ(WaitForSingleObject(player.processHandle(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
          << round << ": the player died";
    }
  }
  DeleteFileA(dll.c_str());
  RemoveDirectoryA(folder.c_str());
}

// Quit with one of its window calls refused by the platform (fault layer), on a copy of the DLL
// under a name of its own (a DLL that stays in a chain pins itself). The procedure must be out of
// the chain with the DLL free to unload, or in the chain with the DLL kept loaded and the window
// working: never in the chain of a DLL that unloads.
#ifdef _WIN64
constexpr const char* kGetProc = "user32.dll!GetWindowLongPtrA";
constexpr const char* kSetProc = "user32.dll!SetWindowLongPtrA";
#else
constexpr const char* kGetProc = "user32.dll!GetWindowLongA";
constexpr const char* kSetProc = "user32.dll!SetWindowLongA";
#endif

TEST(ProxyPluginFault, QuitWithAWindowCallRefused) {
  struct Case {
    const char* refused;  // the call of quit's refused
    bool later;           // another procedure put in front of ours after init
    bool staysInChain;
  };
  const Case cases[] = {
      {kGetProc, false, false},  // a refused read is no reason to stay: ours is what the swap replaces
      {kGetProc, true, true},    // the swap replaced the later procedure: it goes back in front
      {kSetProc, false, true},   // ours could not be taken out: the code stays loaded
  };
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + (c.later ? " under a later procedure" : ""));
    const std::string name = "gen_vortelle_proxy_fault" + std::to_string(++n) + ".dll";
    const std::string copy = std::string(temp) + name;
    ASSERT_TRUE(CopyFileA(winbench::besideExe("gen_vortelle_proxy.dll").c_str(), copy.c_str(), FALSE));
    const HWND player = makePlayer(false);
    const LONG_PTR original = procOf(player);
    const HMODULE dll = LoadLibraryA(copy.c_str());
    ASSERT_NE(dll, nullptr);
    auto get = reinterpret_cast<api::GeneralGetPluginFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, api::kGeneralGetPluginName)));
    api::GeneralPlugin* plugin = get();
    plugin->hwndParent = player;
    plugin->hDllInstance = dll;
    ASSERT_EQ(plugin->init(), 0);
    if (c.later)
      g_below = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrA(player, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(laterProc)));
    fault::attach(dll);
    fault::failCall(c.refused, 1);
    plugin->quit();
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
    fault::detach(dll);
    FreeLibrary(dll);
    if (c.later) {
      EXPECT_EQ(procOf(player), reinterpret_cast<LONG_PTR>(laterProc));
    } else if (!c.staysInChain) {
      EXPECT_EQ(procOf(player), original);
    }
    if (c.staysInChain) {
      ASSERT_NE(GetModuleHandleA(name.c_str()), nullptr) << "unloaded with its procedure in the chain";
      g_laterCalls = 0;
      EXPECT_EQ(SendMessageA(player, WM_USER, 1, 301), 1301);
      EXPECT_EQ(SendMessageA(player, WM_USER, 1, 300), kAnnounceAnswer);
      EXPECT_EQ(g_laterCalls, c.later ? 2 : 0);
    } else {
      EXPECT_EQ(GetModuleHandleA(name.c_str()), nullptr) << "kept loaded although out of the chain";
      EXPECT_EQ(SendMessageA(player, WM_USER, 1, 300), 1300);
    }
    DestroyWindow(player);
    DeleteFileA(copy.c_str());  // a pinned copy stays until the process ends
  }
}

}  // namespace
