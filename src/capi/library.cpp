// The exported C interface of libzembricasql.so. Until its functions exist, the library
// carries the driver (linked whole, so that its load-time initialisation runs) and exports
// nothing.
