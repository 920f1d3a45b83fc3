#pragma once

namespace tv4::main {

// The program: reads the command line and the environment, settles the data
// directory, handles a translocated start and runs as launcher or server.
int main(int argc, char** argv);

}  // namespace tv4::main
