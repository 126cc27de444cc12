// `gabbleton ctl`: sends one command to a running server's control socket
// and prints its answer.
#pragma once

namespace gabbleton {

// args: what follows "ctl" on the command line. Gives the exit status:
// 0 done, 1 refused or no server, 2 a usage error.
int RunCtl(int argc, char** argv);

}  // namespace gabbleton
