// The standard descriptors as the program finds them at start.
#pragma once

#include <system_error>

namespace zorvi::os {

// Opens the null device on each of standard input, output and error that is closed (input for
// reading, the others for writing). A descriptor the program opens later (a socket, a log file)
// takes the lowest free number; without this it could become descriptor 0, 1 or 2 and be read as
// the console's input or written with what the program prints. Input then ends at once and output
// is discarded, as for `</dev/null` and `>/dev/null`. Called first at start, before anything
// opens a descriptor. Fails only when the null device cannot be opened.
std::error_code open_closed_standard_streams();

}  // namespace zorvi::os
