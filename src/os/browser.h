// Opening a web address in the user's browser.
#pragma once

#include <string_view>

namespace zorvi::os {

// True for an address whose scheme is http or https (in any letter case) and that holds no
// control characters or spaces; only such addresses are ever handed to a browser.
bool is_web_url(std::string_view url);

// Opens `url` with the program named by $BROWSER, else xdg-open: an argv of the program and the
// address, never a shell; its standard streams are /dev/null and it is left running on its own.
// Answers whether the program started; an address that is not a web URL starts nothing (false).
bool open_browser(std::string_view url);

}  // namespace zorvi::os
