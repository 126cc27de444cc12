// The ui room: the front ends (headless, Qt window), the only rooms above app and control.
//
// The two front ends: the operator window and the headless one.
#pragma once

#include <string>

namespace gabbleton {

struct FrontEndOptions {
  bool verbose = false;  // headless: print the statistics at each full update
  std::string controlPath = "gabbleton.sock";  // the control socket; empty for none
};

int RunHeadless(const FrontEndOptions& options);
int RunWindow(int argc, char** argv, const FrontEndOptions& options);

}  // namespace gabbleton
