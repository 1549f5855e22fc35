#include "service/app.h"

int main(int argc, char** argv) { return tilvo::service::run(argc, argv); }
