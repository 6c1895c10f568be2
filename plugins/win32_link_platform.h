// The listener link's platform operations on Win32: FindWindowA by class and title, IsWindow, a
// WM_COPYDATA or clear message through SendMessageTimeoutA bounded by kSendTimeoutMs, and
// GetTickCount. SENDER is the window handed to the listener as WM_COPYDATA's wParam.
#pragma once

#include <windows.h>

#include "listener_link.h"
#include "listener_messages.h"

namespace orvane::plugins {

class Win32LinkPlatform final : public LinkPlatform {
 public:
  void setSender(HWND sender) { sender_ = sender; }

  std::uintptr_t findListener() override {
    return reinterpret_cast<std::uintptr_t>(FindWindowA(kListenerName, kListenerName));
  }
  bool isWindow(std::uintptr_t window) override {
    return IsWindow(reinterpret_cast<HWND>(window)) != FALSE;
  }
  SendResult send(std::uintptr_t window, const ListenerMessage& message) override {
    const HWND target = reinterpret_cast<HWND>(window);
    DWORD_PTR answer = 0;
    LRESULT ok = 0;
    // SMTO_BLOCK: the render thread serves no other sent message while it waits;
    // SMTO_ABORTIFHUNG: a listener the system already counts as hung is not waited for at all.
    const UINT flags = SMTO_BLOCK | SMTO_ABORTIFHUNG;
    SetLastError(0);
    if (message.kind == ListenerMessage::Kind::Packet) {
      COPYDATASTRUCT cds{};
      cds.dwData = kPacketTag;
      cds.cbData = static_cast<DWORD>(message.size);
      cds.lpData = const_cast<unsigned char*>(message.data);
      ok = SendMessageTimeoutA(target, WM_COPYDATA, reinterpret_cast<WPARAM>(sender_),
                               reinterpret_cast<LPARAM>(&cds), flags, kSendTimeoutMs, &answer);
    } else {
      ok = SendMessageTimeoutA(target, WM_USER, kUserWParam, kClearLParam, flags, kSendTimeoutMs,
                               &answer);
    }
    if (ok) return SendResult::Delivered;
    return IsWindow(target) ? SendResult::TimedOut : SendResult::Gone;
  }
  std::uint32_t nowMs() override { return GetTickCount(); }

 private:
  HWND sender_ = nullptr;
};

}  // namespace orvane::plugins
