// The platform is primitives: it names none of the program's messages, and
// a fault it finds is said by the layer above.
#include "support.h"

#include "output/say.h"
#include "platform/platform.h"

TEST(PlatformLayer, NamesNoMessageOfThePrograms)
{
    const std::string dir = std::string(KV_SOURCE_DIR) + "/src/platform";
    for (const std::string &name : files_in(dir)) {
        SCOPED_TRACE(name);
        std::string source = read_file(dir + "/" + name);
        EXPECT_EQ(source.find("messages/messages.h"), std::string::npos);
        EXPECT_EQ(source.find("KV_MESSAGES"), std::string::npos);
        EXPECT_EQ(source.find("MSG_"), std::string::npos);
    }
}

TEST(PlatformLayerDeath, AnUnknownConversionIsSaidByTheLayerAbove)
{
    // The hook the programs set at their start says kv's message; the
    // platform alone stops and says nothing.
    EXPECT_DEATH(
        {
            say_program_faults();
            err_message("%x", 26);
        },
        "^KV: unknown conversion in a format\r?\n$");
    EXPECT_DEATH(err_message("%x", 26), "^$");
}
