// kv-log: runs the nightly job with its messages appended to a log in the
// board directory. Started as root, it first becomes the board's account
// as kv does; the log is then opened as that account, never through a
// link, and only when it is that account's own file with one name.
//   kv-log LOG CONFIG PROGRAM [ARGUMENT...]
#include "platform/platform.h"
#include "output/say.h"

#include <string>

int main(int argc, char **argv)
{
    if (argc < 4) {
        out_error("Usage: kv-log LOG CONFIG PROGRAM [ARGUMENT...]\n");
        proc_exit(64);
    }
    BoardOwnerFacts owner;
    BoardOwnerResult stepped_down = proc_run_as_board_owner(argv[2], owner);
    stop_unless_owner_taken(stepped_down, owner);
    std::string why;
    if (!proc_output_to_log(argv[1], why)) {
        std::string text = std::string("kv-log: ") + argv[1] + ": " + why + ": the night's messages are not written there\n";
        out_error(text.c_str());
        proc_exit(1);
    }
    proc_run_program(argv + 3);
}
