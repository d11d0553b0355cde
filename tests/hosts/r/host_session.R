# An R host of libzembricasql.so: one whole session through the rgo functions with dyn.load and
# .C only, against the gateway program's scenario. 64-bit values travel as raw(8) cells; every
# text and buffer is copied out and released with rgoFreeCharPointer or rgoFreeRawPointer.
#
#   Rscript host_session.R LIBRARY PORT [LOG]     exit status 0 when every check passed
args <- commandArgs(trailingOnly = TRUE)
dyn.load(args[[1]])
port <- args[[2]]
logText <- if (length(args) > 2) args[[3]] else "0"

failures <- 0
check <- function(ok, what) {
  if (!isTRUE(ok)) {
    failures <<- failures + 1
    message("host_session.R: ", what)
  }
}

# A raw(8) cell holding a small number (the platform's byte order is little-endian).
cell <- function(n) {
  r <- raw(8)
  for (i in 1:8) {
    r[i] <- as.raw(n %% 256)
    n <- n %/% 256
  }
  r
}
isZero <- function(r) all(r == as.raw(0))

takeText <- function(count, address) {
  if (count == 0) return(NULL)
  .C("rgoFreeCharPointer", logCell, as.integer(count), address, strrep(" ", count - 1))[[4]]
}
takeRaw <- function(count, address) {
  .C("rgoFreeRawPointer", logCell, as.integer(count), address, raw(count))[[4]]
}

be <- function(bytes) {
  v <- 0
  for (b in as.integer(bytes)) v <- v * 256 + b
  v
}
signed32 <- function(bytes) {
  v <- be(bytes)
  if (v >= 2^31) v - 2^32 else v
}
# A negative value is read through its complement, so that values of up to 2^53 stay exact.
signed64 <- function(bytes) if (as.integer(bytes[1]) >= 0x80) -be(xor(bytes, as.raw(0xff))) - 1 else be(bytes)
readDouble <- function(bytes) readBin(rev(bytes), "double", size = 8, endian = "little")

# The tagged values of a buffer (go form: L is 8 bytes).
readTagged <- function(buffer) {
  values <- list()
  at <- 1
  while (at <= length(buffer) && buffer[at] != charToRaw("Z")) {
    tag <- rawToChar(buffer[at])
    at <- at + 1
    n <- 0
    if (tag %in% c("B", "S", "M", "U", "V", "W", "X", "Y")) {
      n <- be(buffer[at:(at + 7)])
      at <- at + 8
    } else if (tag == "I") {
      n <- 4
    } else if (tag %in% c("D", "L")) {
      n <- 8
    }
    payload <- if (n > 0) buffer[at:(at + n - 1)] else raw(0)
    at <- at + n
    value <- switch(tag,
      N = NULL,
      I = signed32(payload),
      L = signed64(payload),
      D = readDouble(payload),
      B = payload,
      T = TRUE,
      F = FALSE,
      rawToChar(payload))
    values[[length(values) + 1]] <- list(tag = tag, value = value)
  }
  check(at == length(buffer) && buffer[at] == charToRaw("Z"), "buffer ends with its Z")
  values
}

params <- sprintf(paste0('{"host":"127.0.0.1","dbs_port":"%s","sslmode":"DISABLE","logmech":"ZB2",',
                         '"user":"alice","password":"correct horse","cop":"false","log":"%s"}'), port, logText)
r <- .C("rgoParseParams", params, integer(1), raw(8), raw(8), integer(1))
check(r[[2]] == 0, "ParseParams")
logCell <- r[[4]]
check(r[[5]] == 1, "immediate flag")

r <- .C("rgoCreateConnection", logCell, "20.00.01", params, integer(1), raw(8), raw(8))
if (r[[4]] != 0) {
  message("CreateConnection: ", takeText(r[[4]], r[[5]]))
  quit(status = 1)
}
con <- r[[6]]
r <- .C("rgoPingConnection", logCell, con, integer(1))
check(r[[3]] == 1, "Ping")

createRows <- function(text, bind) {
  r <- .C("rgoCreateRows", logCell, con, text, cell(length(bind)), bind, integer(1), raw(8), raw(8))
  list(error = takeText(r[[6]], r[[7]]), rows = r[[8]])
}
fetchAll <- function(rows) {
  out <- list()
  repeat {
    r <- .C("rgoFetchRow", logCell, rows, integer(1), raw(8), integer(1), raw(8))
    check(r[[3]] == 0, "FetchRow")
    if (isZero(r[[6]])) return(out)
    out[[length(out) + 1]] <- readTagged(takeRaw(r[[5]], r[[6]]))
  }
}
nextResult <- function(rows) {
  r <- .C("rgoNextResult", logCell, rows, integer(1), raw(8), "?")
  check(r[[3]] == 0, "NextResult")
  r[[5]]
}
closeRows <- function(rows) {
  r <- .C("rgoCloseRows", logCell, rows, integer(1), raw(8))
  takeText(r[[3]], r[[4]])
}

# Two result sets covering every tag.
cr <- createRows("select every type", charToRaw("Z"))
check(is.null(cr$error), paste("CreateRows:", cr$error))
r <- .C("rgoResultMetaData", logCell, cr$rows, integer(1), raw(8), raw(8), integer(1), raw(8))
check(r[[3]] == 0, "ResultMetaData")
check(be(rev(r[[5]])) == 2, "activity count")
fields <- readTagged(takeRaw(r[[6]], r[[7]]))
check(length(fields) == 13 * 7, "metadata fields")
letters13 <- strsplit("liiidmuvwxysb", "")[[1]]
for (c in 1:13) check(identical(fields[[(c - 1) * 7 + 3]]$value, letters13[c]), paste("type letter", c))
r <- .C("rgoResultPOSIXlt", logCell, cr$rows, integer(1), raw(8), integer(1))
check(r[[3]] == 0 && r[[5]] == 0, "POSIXlt flag")

set1 <- fetchAll(cr$rows)
check(length(set1) == 2, "two rows")
row <- set1[[1]]
expected <- list(c("L", 1234567890123), c("I", -5), c("I", 300), c("I", -7), c("D", 1.5), c("M", "123.45"),
                 c("U", "2026-12-13"), c("V", "12:34:56"), c("W", "12:34:56+01:00"),
                 c("X", "2026-12-13 23:05:01.123456"), c("Y", "2026-12-13 23:05:01+01:00"))
for (i in seq_along(expected)) {
  check(row[[i]]$tag == expected[[i]][1] && as.character(row[[i]]$value) == expected[[i]][2],
        paste("column", i, row[[i]]$tag, format(row[[i]]$value)))
}
check(row[[12]]$tag == "S" && identical(charToRaw(row[[12]]$value), as.raw(c(0x68, 0xc3, 0xa9, 0x6c, 0x6c, 0x6f))),
      "VARCHAR")
check(row[[13]]$tag == "B" && identical(row[[13]]$value, as.raw(1:3)), "VARBYTE")
check(all(vapply(set1[[2]], function(v) v$tag == "N", logical(1))), "NULL row")
check(nextResult(cr$rows) == "Y", "second result set")
set2 <- fetchAll(cr$rows)
check(identical(vapply(set2, function(v) v[[1]]$value, numeric(1)), c(7, 8)), "second result set values")
check(nextResult(cr$rows) == "N", "no third result set")
check(is.null(closeRows(cr$rows)), "CloseRows")

# Bound values of one row come back as the row.
bind <- c(as.raw(c(0x49, 0, 0, 0, 42)), as.raw(c(0x53, 0, 0, 0, 0, 0, 0, 0, 3)), charToRaw("abc"),
          as.raw(c(0x4c, 0, 0, 0, 2, 0x18, 0x71, 0x1a, 0)), as.raw(0x44),
          rev(writeBin(2.5, raw(), size = 8, endian = "little")), as.raw(0x4e),
          as.raw(c(0x42, 0, 0, 0, 0, 0, 0, 0, 2, 0xde, 0xad)), charToRaw("ZZ"))
cr <- createRows("select bound values", bind)
check(is.null(cr$error), paste("CreateRows with bound values:", cr$error))
echoed <- fetchAll(cr$rows)
check(length(echoed) == 1, "one echoed row")
e <- echoed[[1]]
check(e[[1]]$value == 42 && e[[2]]$value == "abc" && e[[3]]$value == 9e9 && e[[4]]$value == 2.5, "echoed values")
check(e[[5]]$tag == "N" && identical(e[[6]]$value, as.raw(c(0xde, 0xad))), "echoed NULL and bytes")
check(is.null(closeRows(cr$rows)), "CloseRows")

# A batch of three parameter sets comes back as three rows, read by the gateway field by field.
# The NULL in the first row's first column is typed only by the rows after it.
# Big-endian two's complement; a negative value is written through its complement, so that
# values of up to 2^53 stay exact.
beBytes <- function(n, width) {
  if (n < 0) return(xor(beBytes(-n - 1, width), as.raw(0xff)))
  r <- raw(width)
  for (i in width:1) {
    r[i] <- as.raw(n %% 256)
    n <- n %/% 256
  }
  r
}
tagI <- function(v) c(charToRaw("I"), beBytes(v, 4))
tagL <- function(v) c(charToRaw("L"), beBytes(v, 8))
tagD <- function(v) c(charToRaw("D"), rev(writeBin(v, raw(), size = 8, endian = "little")))
tagS <- function(v) c(charToRaw("S"), beBytes(length(charToRaw(v)), 8), charToRaw(v))
tagB <- function(v) c(charToRaw("B"), beBytes(length(v), 8), v)
tagN <- charToRaw("N")
tagZ <- charToRaw("Z")
three <- rawToChar(as.raw(c(0x74, 0x68, 0x72, 0xc3, 0xa9, 0x65)))
batch <- c(tagN, tagS("one"), tagL(9000000001), tagD(0.5), tagB(as.raw(c(0xbe, 0xef))), tagZ,
           tagI(-2), tagN, tagL(-9000000002), tagN, tagB(raw(0)), tagZ,
           tagI(3), tagS(three), tagN, tagD(-1.25), tagN, tagZ,
           tagZ)
cr <- createRows("select bound values", batch)
check(is.null(cr$error), paste("CreateRows with a batch:", cr$error))
echoed <- fetchAll(cr$rows)
check(length(echoed) == 3, "three batch rows")
expected <- list(
  list(list("N", NULL), list("S", "one"), list("L", 9000000001), list("D", 0.5), list("B", as.raw(c(0xbe, 0xef)))),
  list(list("I", -2), list("N", NULL), list("L", -9000000002), list("N", NULL), list("B", raw(0))),
  list(list("I", 3), list("S", three), list("N", NULL), list("D", -1.25), list("N", NULL)))
for (i in seq_along(expected)) {
  for (j in seq_along(expected[[i]])) {
    got <- if (i <= length(echoed) && j <= length(echoed[[i]])) echoed[[i]][[j]] else list(tag = "?", value = NULL)
    check(identical(got$tag, expected[[i]][[j]][[1]]) && identical(got$value, expected[[i]][[j]][[2]]),
          paste("batch row", i, "column", j, got$tag, format(got$value)))
  }
}
check(is.null(closeRows(cr$rows)), "CloseRows")

# A failing request.
cr <- createRows("select from missing", charToRaw("Z"))
check(!is.null(cr$error) && grepl("Object 'missing' does not exist.", cr$error, fixed = TRUE), "failure text")
check(grepl("is not a valid rows handle", closeRows(cr$rows)), "rows handle of a failed request")

r <- .C("rgoCloseConnection", logCell, con, integer(1), raw(8))
check(r[[3]] == 0, "CloseConnection")

if (failures == 0) cat("host_session.R: all checks passed\n")
quit(status = if (failures == 0) 0 else 1)
