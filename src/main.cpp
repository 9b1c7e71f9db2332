#include "core/startup.h"

int main(int argc, char** argv) { velmo::core::run(argc, argv); }
