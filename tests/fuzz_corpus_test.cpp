// Replays the fuzzers' seeds and the corpus they grew: every input must
// run without a crash, a sanitizer report or a damaged users file.
#include "support.h"

#include "../fuzz/fuzz_targets.h"

#include <dirent.h>

namespace {

std::vector<std::string> inputs(const std::string &folder)
{
    std::vector<std::string> paths;
    for (const char *kind : {"seeds", "corpus"}) {
        std::string dir = std::string(KV_FUZZ_DIR) + "/" + kind + "/" + folder;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *entry = readdir(d))
                if (entry->d_name[0] != '.')
                    paths.push_back(dir + "/" + entry->d_name);
            closedir(d);
        }
    }
    return paths;
}

void replay(const std::string &folder, void (*harness)(const uint8_t *, size_t))
{
    auto paths = inputs(folder);
    ASSERT_FALSE(paths.empty());
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::string bytes = read_file(path);
        harness(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
}

} // namespace

TEST(FuzzCorpus, ConfigurationInputs)
{
    replay("config", fuzz_config);
}

TEST(FuzzCorpus, RunInputs)
{
    replay("run", fuzz_run);
}
