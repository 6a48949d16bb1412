// tolkaris-ui: the desktop application (window, embedded interface, backend supervision).
#include "app/shell_app.h"

int main(int argc, char** argv) {
  return tolkaris::shell::run_shell(argc, argv, tolkaris::shell::embedded_asset_table());
}
