/* The floor of what /S must do, in one process: read the users file in
 * 1 MiB blocks, write it over the previous copy, and make the copy and
 * its directory entry durable. Given more pairs, each is copied so in
 * turn, in the same process: the floor of /T /S /U is the users file's
 * copy and then the users list's.
 *
 *     durable_copy FROM TO [FROM TO ...] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char block[1 << 20];

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

static const char *directory_of(const char *name, char *out, size_t size)
{
    const char *slash = strrchr(name, '/');
    if (!slash)
        return ".";
    size_t length = slash == name ? 1 : (size_t)(slash - name);
    if (length >= size)
        fail("directory name");
    memcpy(out, name, length);
    out[length] = '\0';
    return out;
}

static void durable_copy(const char *from, const char *to)
{
    int in = open(from, O_RDONLY);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        fail("open");
    for (;;) {
        ssize_t got = read(in, block, sizeof block);
        if (got < 0)
            fail("read");
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, block + done, (size_t)(got - done));
            if (put <= 0)
                fail("write");
            done += put;
        }
    }
    if (fsync(out) != 0 || close(out) != 0)
        fail("fsync");
    close(in);
    char buffer[4096];
    int directory = open(directory_of(to, buffer, sizeof buffer), O_RDONLY | O_DIRECTORY);
    if (directory < 0 || fsync(directory) != 0)
        fail("directory");
    close(directory);
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 != 1) {
        fprintf(stderr, "usage: durable_copy FROM TO [FROM TO ...]\n");
        return 2;
    }
    for (int i = 1; i < argc; i += 2)
        durable_copy(argv[i], argv[i + 1]);
    return 0;
}
