// A stand-in for kvcheck.exe in the nightly batch file's test: it exits
// with the status written in KVCHECK.STATUS in the current folder, so
// that every status the batch file tests can be had on one board.
#include <cstdio>

int main()
{
    int status = 99;
    FILE *file = fopen("KVCHECK.STATUS", "r");
    if (!file || fscanf(file, "%d", &status) != 1)
        fprintf(stderr, "stand-in kvcheck: no KVCHECK.STATUS\n");
    if (file)
        fclose(file);
    fprintf(stderr, "stand-in kvcheck: status %d\n", status);
    return status;
}
