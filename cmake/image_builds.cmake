# image builds
