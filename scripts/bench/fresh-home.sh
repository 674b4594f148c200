# Sourced by the benchmarks: a fresh home and data folders for the program
# under test, in $1 (made by the caller, who also removes it). The program
# reads PATH from a login shell: that shell gets the user's own start-up files
# so that it costs what it costs the user.
bench_fresh_home() {
  local home=$1 f
  for f in .profile .bash_profile .bash_login .bashrc .zprofile .zshenv .zshrc; do
    [[ -f $HOME/$f ]] && cp "$HOME/$f" "$home/"
  done
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
  export LIBGL_ALWAYS_SOFTWARE=1
}
