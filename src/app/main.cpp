#include "src/app/lib.hpp"

int main() { quorvane::run(); }
