#!/usr/bin/env bash
# Fails when an include points up the layers of the source tree: a file may
# include files of its own folder and of the folders below it only. The
# layers, lowest first, as README's Layout draws them:
#   protocol
#   server/config, server/tls, server/relay, server/serving, server/cluster, server/ops, server
#   client/output, client/keystream, client/e2e, client/conference, client/net,
#   client/call, client, client/console
# A program's main.cpp sits above all of its program; the Client's own
# methods in client/call and client/net may include client/client.h, the
# class they implement.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=(
  [protocol]=0
  [server/config]=10 [server/tls]=11 [server/relay]=12 [server/serving]=13 [server/cluster]=14 [server/ops]=15 [server]=16
  [client/output]=19 [client/keystream]=20 [client/e2e]=21 [client/conference]=22 [client/net]=23 [client/call]=24
  [client]=25 [client/console]=26
)
# folder: the layer a path belongs to.
folder() {
  local dir=${1%/*}
  while [[ -z "${rank[$dir]+x}" && "$dir" == */* ]]; do dir=${dir%/*}; done
  echo "$dir"
}
bad=0
while IFS= read -r file; do
  [[ "$file" == */main.cpp ]] && continue
  from=$(folder "$file")
  [[ -z "${rank[$from]+x}" ]] && continue
  while IFS= read -r inc; do
    to=$(folder "$inc")
    [[ -z "${rank[$to]+x}" ]] && continue
    [[ "$from" == "$to" ]] && continue
    # Unrelated programs never include each other.
    if [[ "${from%%/*}" != "${to%%/*}" && "$to" != protocol ]]; then
      echo "layering-check: $file includes $inc (another program)" >&2; bad=1; continue
    fi
    if (( rank[$to] > rank[$from] )); then
      if [[ "$inc" == client/client.h && "$file" == *.cpp && ( "$from" == client/call || "$from" == client/net ) ]]; then
        continue
      fi
      echo "layering-check: $file ($from) includes $inc ($to), a layer above it" >&2
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'protocol/*' 'server/*' 'client/*' | grep -E '\.(h|cpp)$')
if [[ $bad -ne 0 ]]; then exit 1; fi
echo "layering-check: every include points down"
