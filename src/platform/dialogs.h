// Message boxes for the player. Each call returns when the player has dismissed the box.
// Without a display the title and text go to standard error instead. Callable from any
// thread (see dialogs.cpp for how a box is shown while a GTK main loop runs elsewhere).
#pragma once

#include <string_view>

namespace talmora::platform {

inline constexpr unsigned mbIconError = 16;        // MB_ICONERROR, single OK button
inline constexpr unsigned mbIconInformation = 64;  // MB_ICONINFORMATION, single OK button

void ShowError(std::string_view title, std::string_view message);
void ShowInfo(std::string_view title, std::string_view message);

// Shows one box. If either text contains a NUL character nothing is shown and the call
// returns at once, as if the box had been dismissed.
void messageBox(std::string_view title, std::string_view message, unsigned flags);

}  // namespace talmora::platform
