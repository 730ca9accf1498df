/*
 * Gives the router the client scripts' file tree by reference.
 */
#include "internal/api/public/public.h"

const server::FileTree& pelorin_client_scripts();

namespace publicapi {

const server::FileTree& ClientScripts() { return pelorin_client_scripts(); }

}  // namespace publicapi
