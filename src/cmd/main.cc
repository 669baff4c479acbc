#include "cmd/execute.h"

int main(int argc, char* argv[]) { return vizuzado::cmd::Execute(argc, argv); }
