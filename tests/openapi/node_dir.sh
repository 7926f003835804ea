#!/bin/sh
# Prints the folder that holds the checker packages: USERS_NODE_DIR, or one in the user's cache.
echo "${USERS_NODE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/users-server/openapi-node}"
