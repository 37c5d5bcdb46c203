/*
 * Passes the words after the program name to hbinder::run.
 */
#include <iostream>

#include "HbinderTool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return hbinder::run(args, std::cout, std::cerr);
}
