# Does with a Homebrew formula what `brew install --build-from-source` and `brew test` do, on a
# machine without Homebrew: checks the source archive against the formula's sha256, unpacks it,
# runs the formula's install with Homebrew's CMake arguments into a keg of its own, then runs
# its test block in an empty folder. Only the parts of the formula language that mivo's
# formula uses are here; anything else fails loudly.
#
#   ruby packaging/brew_runner.rb FORMULA.rb ARCHIVE.tar.gz
require "digest"
require "fileutils"
require "open3"
require "pathname"
require "tmpdir"

class Formula
  class << self
    attr_reader :fields, :dependencies, :test_block, :livecheck_fields

    %i[desc homepage url sha256 license].each do |field|
      define_method(field) { |value| (@fields ||= {})[field] = value }
    end

    def depends_on(dependency)
      (@dependencies ||= []) << dependency
    end

    def test(&block)
      @test_block = block
    end

    # livecheck's block names the page to read and the pattern that finds versions on it.
    def livecheck(&block)
      @livecheck_fields = {}
      fields = @livecheck_fields
      Object.new.tap do |check|
        check.define_singleton_method(:url) { |value| fields[:url] = value }
        check.define_singleton_method(:regex) { |value| fields[:regex] = value }
      end.instance_eval(&block)
    end

    def inherited(subclass)
      super
      @formula = subclass
    end

    attr_reader :formula
  end

  include FileUtils

  attr_reader :prefix, :testpath

  def initialize(prefix)
    @prefix = Pathname(prefix)
  end

  def bin = prefix/"bin"
  def man1 = prefix/"share/man/man1"

  # Homebrew's std_cmake_args, as its formula_cmake_args gives them.
  def std_cmake_args
    %W[
      -DCMAKE_INSTALL_PREFIX=#{prefix}
      -DCMAKE_INSTALL_LIBDIR=lib
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_FIND_FRAMEWORK=LAST
      -DCMAKE_VERBOSE_MAKEFILE=ON
      -Wno-dev
      -DBUILD_TESTING=OFF
    ]
  end

  def system(*args)
    puts "==> #{args.join(" ")}"
    Kernel.system(*args) or raise "#{args.first} failed"
  end

  def shell_output(command, expected_status = 0)
    output, status = Open3.capture2(command)
    unless status.exitstatus == expected_status
      raise "#{command}: status #{status.exitstatus}, not #{expected_status}"
    end
    output
  end

  def assert_equal(expected, actual)
    raise "expected #{expected.inspect}, got #{actual.inspect}" unless expected == actual
  end

  def assert_match(pattern, text)
    raise "#{pattern.inspect} not in #{text.inspect}" unless text.match?(pattern)
  end

  def run_test
    Dir.mktmpdir("brew-test") do |folder|
      @testpath = Pathname(folder)
      Dir.chdir(folder) { instance_exec(&self.class.test_block) }
    end
  end
end

formula_file, archive = ARGV
abort "usage: brew_runner.rb FORMULA.rb ARCHIVE.tar.gz" unless formula_file && archive
load File.expand_path(formula_file)
formula_class = Formula.formula
fields = formula_class.fields
unless File.basename(fields[:url]) == File.basename(archive)
  abort "the formula's url names #{File.basename(fields[:url])}, not #{File.basename(archive)}"
end
actual = Digest::SHA256.file(archive).hexdigest
abort "sha256 mismatch: the formula says #{fields[:sha256]}, the archive is #{actual}" if actual != fields[:sha256]
abort "no test block" unless formula_class.test_block
# livecheck reads the folder of releases: of the hrefs a listing of it holds, only the source
# archive's gives a version, this one.
livecheck = formula_class.livecheck_fields or abort "no livecheck"
unless File.dirname(fields[:url]) + "/" == livecheck[:url]
  abort "livecheck reads #{livecheck[:url]}, not the folder of the url (#{File.dirname(fields[:url])}/)"
end
version = File.basename(archive)[/\Amivo-(.+)\.tar\.gz\z/, 1]
listing = ["mivo-#{version}.tar.gz", "mivo-#{version}-linux-x86_64.tar.gz", "mivo-#{version}-win64.zip",
           "mivo_#{version}_amd64.deb", "mivo-#{version}-1.x86_64.rpm", "SHA256SUMS"]
found = listing.map { |name| %(<a href="#{name}">#{name}</a>)[livecheck[:regex], 1] }.compact
abort "livecheck finds #{found.inspect} in a listing of the releases, not [#{version.inspect}]" if found != [version]
puts "==> livecheck: #{livecheck[:url]} gives #{version}"
%i[desc homepage license].each { |field| abort "no #{field}" unless fields[field] }

Dir.mktmpdir("brew-build") do |work|
  keg = File.join(work, "Cellar", "mivo")
  source = File.join(work, "source")
  FileUtils.mkdir_p(source)
  # Homebrew unpacks an archive with one folder at its top into that folder.
  Kernel.system("tar", "-xzf", archive, "-C", source, "--strip-components=1") or abort "unpack failed"
  formula = formula_class.new(keg)
  Dir.chdir(source) { formula.install }
  abort "install put no #{formula.bin}/mivo" unless File.executable?(formula.bin/"mivo")
  puts "==> Testing #{File.basename(formula_file, ".rb")}"
  formula.run_test
  puts "==> #{File.basename(formula_file, ".rb")}: installed and tested"
end
