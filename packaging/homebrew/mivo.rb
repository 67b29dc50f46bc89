class Mivo < Formula
  desc "Keep the running balance of a hand-kept ledger"
  homepage "https://mivo.dev"
  url "https://mivo.dev/releases/mivo-1.1.0.tar.gz"
  sha256 "bc190c1e5aeed28f4e063f7770072c7d8c544f4c3015b5d0494a277f956af9e5"
  license "MIT"

  livecheck do
    url "https://mivo.dev/releases/"
    regex(/href=.*?mivo[._-]v?(\d+(?:\.\d+)+)\.tar\.gz/i)
  end

  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build

  def install
    system "cmake", "-S", ".", "-B", "build", "-DMIVO_TESTS=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    (testpath/"book.txt").write "          =1250.00\n" \
                                "  11/01/10 *paycheck   +2140.55\n" \
                                "  11/02/10 rent   -950.00   |  0.00\n"
    assert_equal "Balance is 2,440.55\r\n", shell_output("#{bin}/mivo book.txt book.txt -v40 -b")
    assert_equal "          =1250.00\r\n" \
                 "  11/01/10 *paycheck   +2140.55        |  3390.55\r\n" \
                 "  11/02/10 rent   -950.00              |  2440.55\r\n",
                 (testpath/"book.txt").read
    assert_match "mivo infile outfile", shell_output("#{bin}/mivo", 3)
    assert_match "usage: mivo-lsp", shell_output("#{bin}/mivo-lsp --help 2>&1", 2)
  end
end
