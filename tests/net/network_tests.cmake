# end-to-end network tests (filled in below)
