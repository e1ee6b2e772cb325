#include <cstring>
#include <iostream>

#include "version.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::cout << "Tarnwick " << tw::VERSION << '\n';
            return 0;
        }
    }
    std::cout << "Tarnwick " << tw::VERSION << "\n"
              << "usage: tarnwick --version\n";
    return 0;
}
