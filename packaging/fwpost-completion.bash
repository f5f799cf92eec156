# bash completion for fwpost                               -*- shell-script -*-
# Completes the command words, the options each command accepts, signing
# scheme words after the image of the sign and verify commands, cipher words
# after --encrypt and --patch-encrypt and the toolchain word of the code-share
# command. File names are
# left to bash's default completion.

_fwpost_words() {
    case "$1" in
    commands)
        echo "-h -H --help -v -V --version -A --allocated --allocation -M --merge -S --sign" \
            "-P --patch -R --codeshare -I --info -C --verify"
        ;;
    hashes) echo "CRC SHA1 SHA224 SHA256 SHA384 SHA512 SHA512_224 SHA512_256" ;;
    macs) echo "HMAC CMAC-AES-128 CMAC-AES-192 CMAC-AES-256" ;;
    symmetric)
        echo "DES-ECB TDES-ECB AES-128-ECB AES-192-ECB AES-256-ECB AES-128-CBC AES-192-CBC" \
            "AES-256-CBC AES-128-CFB AES-192-CFB AES-256-CFB"
        ;;
    rsa) echo "RSAES-PKCS RSASSA-PKCS" ;;
    toolchains) echo "GCC ARMCC IAR" ;;
    # Erased flash and zero, the two usual values; any byte from 0 to 255 is accepted.
    fills) echo "0xFF 0x00" ;;
    esac
}

_fwpost() {
    local cur prev cmd i mac="" token="" words
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    [ "$COMP_CWORD" -gt 0 ] && prev="${COMP_WORDS[COMP_CWORD - 1]}"

    if [ "$COMP_CWORD" -le 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_fwpost_words commands)" -- "$cur")
        return 0
    fi
    cmd="${COMP_WORDS[1]}"

    # Values of options: files, except the cipher word.
    case "$prev" in
    --output | --hex | --key | --iv | --patch-key | --patch-iv | --pkcs11-module | --digest-out | \
        --signature-in | --srec | --bin | --svg) return 0 ;;
    --key-pass)
        # The passphrase's source, never the passphrase itself.
        mapfile -t COMPREPLY < <(compgen -W "env: file:" -- "$cur")
        compopt -o nospace 2>/dev/null
        return 0
        ;;
    --patch)
        # The command word -P/--patch is at position 1; here --patch names a file to check.
        [ "$COMP_CWORD" -gt 2 ] && return 0
        ;;
    --patch-encrypt)
        mapfile -t COMPREPLY < <(compgen -W "$(_fwpost_words symmetric)" -- "$cur")
        return 0
        ;;
    --fill)
        mapfile -t COMPREPLY < <(compgen -W "$(_fwpost_words fills)" -- "$cur")
        return 0
        ;;
    --encrypt)
        words="$(_fwpost_words symmetric)"
        case "$cmd" in -S | --sign | -C | --verify) words="$words $(_fwpost_words rsa)" ;; esac
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
        return 0
        ;;
    esac

    for ((i = 2; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in HMAC | CMAC-AES-*) mac=yes ;; esac
        # A key in a token: its PIN and module options, with every scheme.
        case "${COMP_WORDS[i]}" in pkcs11* | \"pkcs11* | \'pkcs11*) token=yes ;; esac
    done

    case "$cmd" in
    -M | --merge) words="--output --hex --srec --bin --fill" ;;
    -S | --sign)
        if [ -n "$mac" ]; then
            words="--output --hex --key --fill --digest-out"
            [ -n "$token" ] && words="$words --key-pass --pkcs11-module"
        else
            words="--output --hex --key --encrypt --iv --fill --key-pass --pkcs11-module"
            words="$words --digest-out --signature-in"
        fi
        words="$words --srec --bin"
        ;;
    -P | --patch)
        words="--output --key --encrypt --iv --fill"
        [ -n "$token" ] && words="$words --key-pass --pkcs11-module"
        ;;
    -R | --codeshare) words="--output" ;;
    -I | --info) words="--fill --json --bin --svg" ;;
    -C | --verify)
        if [ -n "$mac" ]; then words="--hex --key"; else
            words="--hex --key --encrypt --iv --key-pass"
        fi
        if [ -n "$token" ]; then
            [ -n "$mac" ] && words="$words --key-pass"
            words="$words --pkcs11-module"
        fi
        words="$words --srec --bin --patch --patch-encrypt --patch-key --patch-iv --fill --json"
        ;;
    *) return 0 ;;
    esac

    if [[ "$cur" == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
        return 0
    fi

    case "$cmd" in
    -S | --sign | -C | --verify)
        if [ "$COMP_CWORD" -eq 3 ]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_fwpost_words hashes) $(_fwpost_words macs)" \
                -- "$cur")
        elif [ "$COMP_CWORD" -eq 4 ] && [ "$prev" = HMAC ]; then
            # HMAC takes any hash but CRC.
            mapfile -t COMPREPLY < <(compgen -W "$(_fwpost_words hashes | sed 's/^CRC //')" \
                -- "$cur")
        fi
        ;;
    -R | --codeshare)
        if [ "$COMP_CWORD" -eq 4 ]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_fwpost_words toolchains)" -- "$cur")
        fi
        ;;
    esac
    return 0
}

complete -o bashdefault -o default -F _fwpost fwpost
