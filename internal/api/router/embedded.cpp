/*
 * Gives the embedded admin interface's files, or null when the tree is empty.
 */
#include "internal/api/router/router.h"

const server::FileTree& pelorin_admin_interface();

namespace router {

const server::FileTree* EmbeddedAdminInterface() {
  const server::FileTree& t = pelorin_admin_interface();
  return t.empty() ? nullptr : &t;
}

}  // namespace router
