#include "main/entry.hpp"

int main(int argc, char** argv) { return tv4::main::main(argc, argv); }
