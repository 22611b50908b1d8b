/*
 * Passes the arguments on; a headless export exits inside the constructor.
 */
#include "app/QuarvaneDesktopApp.hpp"

int main(int argc, char** argv)
{
    quarvane::QuarvaneDesktopApp app(quarvane::CommandLineArguments(argv, argv + argc));
    return app.run();
}
