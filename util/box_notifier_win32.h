// The notifier of the shipped library: MessageBoxA (owner none, OK button, no icon) and
// standard output.
#pragma once

#include "notifier.h"

namespace gvortelle::util {

Notifier& boxNotifier();

}  // namespace gvortelle::util
