// Runs the real entry routine with a context builder that throws, as a failing context construction would.
#include <stdexcept>

#include "app/run.h"

int main() {
  tovik::app::run_with([](std::shared_ptr<const tovik::context::AssetSource>) -> tovik::context::ApplicationContext {
    throw std::runtime_error("test: context construction failed");
  });
}
