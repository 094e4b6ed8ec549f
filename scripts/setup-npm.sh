#!/usr/bin/env bash
# Installs the npm packages the tests talk to, each group from its lock file,
# into ${QUILLMARROW_NPM_DIR:-~/.cache/quillmarrow-npm}/<group>:
#   typescript  typescript-language-server and TypeScript (src/lsp/npm/typescript)
#   mcp-sdk     the Model Context Protocol SDK (src/agent_launch/npm/mcp-sdk)
#   acp-sdk     the Agent Client Protocol SDK (src/personal_agents/npm/acp-sdk)
#   oidc-provider  an OAuth 2.0 / OpenID Connect provider (src/plugins/npm/oidc-provider)
# Safe to run again: a group whose lock file is unchanged is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
npm_dir=${QUILLMARROW_NPM_DIR:-$HOME/.cache/quillmarrow-npm}

# install GROUP SOURCE_DIR FILE_THAT_PROVES_THE_INSTALL
install() {
  local group=$1 source_dir=$2 proof=$3
  local target=$npm_dir/$group
  local stamp=$target/.lock-sha256
  local want
  want=$(sha256sum "$source_dir/package-lock.json" | cut -d' ' -f1)
  if [[ -f $stamp && $(cat "$stamp") == "$want" && -e $target/$proof ]]; then
    return 0
  fi
  mkdir -p -m 0755 "$target"
  cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target/"
  chmod 0644 "$target/package.json" "$target/package-lock.json"
  (cd "$target" && npm ci --no-audit --no-fund --ignore-scripts --engine-strict=true >/dev/null)
  chmod -R go-w "$target"
  echo "$want" >"$stamp"
}

install typescript "$root/src/lsp/npm/typescript" node_modules/.bin/typescript-language-server
install mcp-sdk "$root/src/agent_launch/npm/mcp-sdk" node_modules/@modelcontextprotocol/sdk/package.json
install acp-sdk "$root/src/personal_agents/npm/acp-sdk" node_modules/@agentclientprotocol/sdk/package.json
install oidc-provider "$root/src/plugins/npm/oidc-provider" node_modules/oidc-provider/package.json
