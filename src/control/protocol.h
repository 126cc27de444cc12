// The control socket's wire form, shared by the server and `gabbleton ctl`.
//
// A request is one line: the words of the command, each percent-encoded
// where it holds a blank, a percent sign or a control character, joined by
// single spaces and ended by "\n". The first word is the answer's form:
// "text" or "json".
//
// An answer is lines ended by "\n": each line of output starts with "+",
// and a final status line says "OK", "ERR " and a one-line reason (the
// command was refused), or "USAGE " and a one-line reason (the command was
// written wrong: unknown, or the wrong arguments). A followed forum sends
// more "+" lines until the client goes away.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gabbleton {

std::string EncodeRequest(const std::vector<std::string>& words);
// The words of a request line (without its "\n"); nothing for a malformed one.
std::optional<std::vector<std::string>> DecodeRequest(std::string_view line);

// One output line of an answer: CR and LF inside it become blanks.
std::string AnswerLine(std::string_view text);

// Where the socket is. The server opens, and ctl tries, the path that
// --control gives; without it the one GABBLETON_CONTROL names (the package's
// unit names one under /run/gabbleton/), else gabbleton.sock in the working
// directory. ctl, finding none there, tries the packaged server's.
inline constexpr const char* ControlVariable = "GABBLETON_CONTROL";
inline constexpr const char* WorkingDirectorySocket = "gabbleton.sock";
inline constexpr const char* PackagedSocket = "/run/gabbleton/gabbleton.sock";

// The path GABBLETON_CONTROL names; nothing when it is unset or empty.
std::optional<std::string> NamedControlPath();

}  // namespace gabbleton
