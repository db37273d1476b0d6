# System libraries the native core links against (added as the core grows).
