#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::puts("usage: quarvane-desktop --export-still|--export-video --input PATH --output PATH [options]");
    return 0;
}
