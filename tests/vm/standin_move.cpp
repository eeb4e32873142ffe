// trevask_standin_move FILE: writes a two-axis move's words by hand (X 5
// steps clockwise, Y 3 counter-clockwise, one STEP pulse after another), for
// the replay path while the window cannot yet make a move itself.
#include "controller/port_io.h"
#include "tests/vm/move_words.h"

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trevask_standin_move FILE\n");
        return 2;
    }
    std::vector<std::uint16_t> words;
    const std::uint16_t dirs = port::kXDir; // X clockwise, Y counter-clockwise
    for (int step = 0; step < 5; ++step) {
        words.push_back(static_cast<std::uint16_t>(dirs | port::kXStep));
        words.push_back(dirs);
        if (step < 3) {
            words.push_back(static_cast<std::uint16_t>(dirs | port::kYStep));
            words.push_back(dirs);
        }
    }
    return move_words::save(argv[1], {"Stand-in: X 5 steps clockwise, Y 3 counter-clockwise, by hand."}, words) ? 0 : 1;
}
