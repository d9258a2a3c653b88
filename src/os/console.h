// Reading what the person types at the console: all of the input, one line, or one line without
// echo (passwords).
//
// Every function takes the descriptor to read (standard input in the program, a pipe or a
// pseudo-terminal in tests) and reads it directly, without a buffer of its own: a line is never
// read past its line feed, so whatever follows stays in the descriptor for the next reader (the
// coding session after a sign-in, for one). A terminal in its normal mode, which hands out a line
// per read, gives each line in one read; anything else is read a byte at a time.
#pragma once

#include <unistd.h>

#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace zorvi::os {

inline constexpr int kStandardInput = STDIN_FILENO;

// True when `fd` is a terminal (a console or a pseudo-terminal); false for files and pipes.
bool is_terminal(int fd);

// Whether lines can be read from `fd` as from a console: it is no terminal (a file or a pipe),
// or a terminal whose settings can be read. The error says why not: a closed descriptor, a
// terminal whose other side has gone.
std::expected<void, std::error_code> check_console_input(int fd);

// Reads `fd` to its end. Interrupted reads are retried.
std::expected<std::string, std::error_code> read_to_end(int fd);

// Reads one line: the bytes up to and including the first line feed, or up to the end of input
// (empty at the end of input). Waits watch the current task's stop token (base::this_task): a stop
// request wakes the wait and throws base::Cancelled. Stopped before its first byte, the call has
// taken nothing from `fd`; stopped in the middle of a line, the bytes read so far are lost. From a
// terminal in its normal mode an entered line is taken whole or not at all, so a Ctrl-C (with
// which the terminal drops what was typed) never leaves a part of one read; a line dropped after
// it was seen waiting leaves the read in its stoppable wait for the next, never blocked in a read.
// `before_taking`, when given, is called after each wait, just before bytes are taken from `fd`:
// what it notes there comes before the line's end was taken (the count of Ctrl-C at its Enter).
std::expected<std::string, std::error_code> read_line(
    int fd, const std::function<void()>& before_taking = {});

// Reads one line like read_line, but from a terminal with its echo turned off, so what is typed
// is not shown (the line feed that ends it still is). The terminal's settings are put back when
// the call returns, and also when a signal that ends the process (SIGINT from Ctrl-C, SIGQUIT,
// SIGTERM, SIGHUP) arrives during the read: the handler put in place for the read restores the
// terminal, then hands the signal to the disposition that was there before (by default the
// process then ends as usual). If the process survives such a signal, the read ends with
// std::errc::interrupted rather than go on with the echo back on. When `fd` is not a terminal
// this is read_line. One hidden read at a time per process (a second one waits).
std::expected<std::string, std::error_code> read_line_without_echo(int fd);

}  // namespace zorvi::os
