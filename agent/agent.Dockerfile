# The workload agent's image, built by the install script with the agent source
# archive as the build context. The base is pinned by digest; a test may pass a
# locally seeded Debian 12 base instead.
ARG BASE_IMAGE=debian:bookworm-slim@sha256:abd67ffcfa541b485a3dff59865ab629aa048a6c613e639d36e7456b0b229241

FROM ${BASE_IMAGE} AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ make cmake ninja-build pkg-config \
      libboost1.81-dev libboost-url1.81-dev libsodium-dev libssl-dev nlohmann-json3-dev \
      libarchive-dev zlib1g-dev \
 && rm -rf /var/lib/apt/lists/*
COPY apps/agent /src/apps/agent
COPY packages/shared /src/packages/shared
RUN cmake -S /src/apps/agent -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
 && ninja -C /build \
 && strip /build/corvantis-agent

FROM ${BASE_IMAGE}
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      git iptables iproute2 xfsprogs coreutils ca-certificates \
      libboost-url1.81.0 libsodium23 libssl3 libarchive13 zlib1g \
 && rm -rf /var/lib/apt/lists/*
COPY . /app
COPY --from=build /build/corvantis-agent /usr/local/bin/corvantis-agent
ENV AGENT_HOST=0.0.0.0 \
    AGENT_ENV=production
EXPOSE 4000
CMD ["/usr/local/bin/corvantis-agent"]
