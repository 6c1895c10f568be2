// The process's live GDI objects: GetGuiResources on Windows; under Wine, which stubs it, the
// entries in use in the process's GDI handle table (read from the 64-bit side in a WoW64 process).
// -1 when the table cannot be read.
#pragma once

namespace winbench {
long GdiObjectCount();
// The threads of this process (a system snapshot); 0 when none can be taken.
long ThreadCount();
// The process's open kernel handles, found by asking each handle value in turn (Wine answers 0 to
// GetProcessHandleCount).
long HandleCount();
}  // namespace winbench
