# Test peers built on the official SDKs of the protocols we speak, from npm, pinned by version and
# integrity hash in each peer's package-lock.json and installed into the build tree with npm ci.
# qv_npm_peer(NAME): tests/peers/NAME -> ${PROJECT_BINARY_DIR}/peers/NAME, target qv_peer_NAME.
function(qv_npm_peer name)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/peers/${name})
  set(dest ${PROJECT_BINARY_DIR}/peers/${name})
  file(GLOB scripts CONFIGURE_DEPENDS ${src}/*.mjs)
  add_custom_command(OUTPUT ${dest}/.stamp
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/peers/npm-ci.sh ${src} ${dest}
    COMMAND ${CMAKE_COMMAND} -E touch ${dest}/.stamp
    DEPENDS ${src}/package.json ${src}/package-lock.json ${scripts} ${CMAKE_CURRENT_SOURCE_DIR}/peers/npm-ci.sh
    COMMENT "Installing the ${name} test peer (npm ci)")
  add_custom_target(qv_peer_${name} ALL DEPENDS ${dest}/.stamp)
endfunction()

qv_npm_peer(acp)
qv_npm_peer(mcp)
