// Text for crash reports: the calling thread's call stack and a description of the exception
// being handled. Used where the service catches a crash and goes on (task runs, router
// routings, the transport's arrival handling). Safe to call from any thread.
#pragma once

#include <string>

namespace vizuzado::stack {

// The calling thread's call stack, innermost frame first, one frame a line: the frame number,
// the demangled function name and offset, the address and the module. A function the binary
// exports no name for (internal linkage, a library's template compiled into the program) shows
// as "??" with its offset in the module, which addr2line resolves. Frames of this function
// itself are left out.
std::string CurrentStack();

// For use inside a catch block: "<demangled type>: <what()>" for a std::exception, the text
// itself for a thrown C string or std::string, else "unknown exception". Outside a catch block
// it gives "no exception".
std::string DescribeCurrentException();

}  // namespace vizuzado::stack
