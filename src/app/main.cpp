#include "app/run.h"

int main() { tovik::app::run(); }
