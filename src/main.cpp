/*
 * Entry point that hands the whole process to quorvane::run; main then returns 0.
 */
#include "src/lib.hpp"

int main() { quorvane::run(); }
