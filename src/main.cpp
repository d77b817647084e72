#include "interface_files.h"
#include "src/context.h"
#include "src/startup.h"

int main(int argc, char** argv) {
    return q0rv::start(argc, argv, [] { return q0rv::build_context(q0rv_embedded_files()); });
}
