# SPDX-License-Identifier: Apache-2.0
# tarvok-mcp in HTTP mode. Two stages: the first builds the Debian package
# from this source tree with scripts/package (and checks it with lintian), the
# second installs it on debian:12-slim and runs it as an unprivileged user.
#
#   docker build -t tarvok-mcp:0.15.7 .
#   docker run -d -p 8080:8080 -e TARVOK_DEMO_TOKEN=<demo console token> tarvok-mcp:0.15.7
#
# Build arguments: the deployment addresses that scripts/package would take
# from CMake (TARVOK_DEFAULT_CONSOLE_URL and the others) are set by editing the
# cache defaults or by passing CMAKE_ARGS, e.g.
#   --build-arg CMAKE_ARGS="-DTARVOK_DEFAULT_CONSOLE_URL=https://console.example.com"
# MAINTAINER, the package's maintainer and the image's authors, and
# REGISTRY_NAME, the server's name in the MCP registry (as in server.json).
# Their defaults are placeholders, to be replaced by whoever publishes.
# DEBIAN_IMAGE and DEBIAN_SLIM_IMAGE name the two stages' bases, for a machine
# that has Debian 12 images under other names (a mirror, or a root made with
# debootstrap and imported).
ARG MAINTAINER="Tarvok maintainers (to be replaced) <maintainers@tarvok.example>"
ARG REGISTRY_NAME=example.tarvok.replace-me/tarvok-mcp
ARG DEBIAN_IMAGE=debian:12
ARG DEBIAN_SLIM_IMAGE=debian:12-slim

FROM ${DEBIAN_IMAGE} AS build
ARG CMAKE_ARGS=""
ARG MAINTAINER
WORKDIR /src
# Only what the build and the package need, in a layer of its own that a
# change to the source leaves in the cache.
COPY scripts/setup scripts/setup
RUN bash scripts/setup --package-only
COPY . .
RUN cmake -S . -B build-pkg -DTARVOK_TESTS=OFF "-DTARVOK_PACKAGE_MAINTAINER=$MAINTAINER" $CMAKE_ARGS \
 && deb=$(bash scripts/package | tail -n1) \
 && mkdir /out && cp "$deb" /out/tarvok-mcp.deb

FROM ${DEBIAN_SLIM_IMAGE} AS run
ARG MAINTAINER
ARG REGISTRY_NAME
LABEL io.modelcontextprotocol.server.name="${REGISTRY_NAME}" \
      org.opencontainers.image.title="tarvok-mcp" \
      org.opencontainers.image.description="MCP server that reports on slow and failing PHP requests, in HTTP mode" \
      org.opencontainers.image.licenses="Apache-2.0" \
      org.opencontainers.image.authors="${MAINTAINER}"
COPY --from=build /out/tarvok-mcp.deb /tmp/tarvok-mcp.deb
# curl only serves the health check.
RUN apt-get update \
 && apt-get install -y --no-install-recommends /tmp/tarvok-mcp.deb ca-certificates curl \
 && rm -rf /var/lib/apt/lists/* /tmp/tarvok-mcp.deb \
 && groupadd --system --gid 10001 tarvok \
 && useradd --system --uid 10001 --gid tarvok --home-dir /nonexistent --no-create-home \
      --shell /usr/sbin/nologin tarvok
USER 10001:10001
ENV TARVOK_HTTP_ADDR=:8080
EXPOSE 8080
HEALTHCHECK --interval=30s --timeout=5s --start-period=5s --retries=3 \
  CMD curl -fsS http://127.0.0.1:8080/zdrowie || exit 1
# SIGTERM drains the requests in flight for up to TARVOK_DRAIN_SECONDS (25 s)
# before the process exits; give `docker stop` more than that (-t 30; its
# default is 10 s).
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/tarvok-mcp"]
